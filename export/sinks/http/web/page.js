// Where the live page stands, shared by its modules: the devices by name, the chosen window,
// the host, the connection, the view (cards or list) and the list's filter and order; and the
// URL and title that show them. A module cannot set another's variables, so what several of
// them change lives in the one object `page`.

// The windows a URL can choose (?window=...), in seconds, smallest first. Without one in the
// URL, the smallest that holds the current runs; another name is the 24 h window.
export const windows = { '1h': 3600, '24h': 86400, '7d': 7 * 86400, '30d': 30 * 86400 };
export const default_window = '24h';

// Rows of the list drawn at first, and added by each "show more": the page stays light
// however many devices there are.
export const rows_step = 200;

// Where the page stands; each module reads and sets it here.
export const page = {
    window_name: default_window,
    // Whether the window is settled: named by the URL or a click, or chosen at the first load.
    window_chosen: false,
    host_name: '',
    link_state: 'connecting',
    // 'pending' until the first summary, then 'cards' or 'list' for the page's life.
    view: 'pending',
    // The list's filter (a part of the name), the state a summary link picked ('' for all), the
    // order, and how many rows are drawn.
    name_filter: '',
    state_filter: '',
    order: 'attention',
    rows_max: rows_step,
    // Bumped by every full load, so that an answer to an older one is dropped.
    load_generation: 0,
};

// Who needs attention first: ended on a communication error, stalled, a reading outside its
// limits, stopped, running, not yet read.
export const rank_of_state = { ended: 0, stale: 1, stopped: 3, running: 4, waiting: 5 };
export const rank_outside = 2;

// Everything the page knows, by device name: its card's elements, its chart, its newest
// reading, period and state.
export const devices = new Map();

// The URL holds what the list shows: the window (once chosen), the filter, the state, the order.
export function update_url() {
    const query = new URLSearchParams();
    if (page.window_chosen) query.set('window', page.window_name);
    if (page.name_filter) query.set('filter', page.name_filter);
    if (page.state_filter) query.set('state', page.state_filter);
    if (page.order !== 'attention') query.set('order', page.order);
    const text = query.toString();
    history.replaceState(null, '', text ? `?${text}` : location.pathname);
}

export function window_from_url() {
    const asked = new URLSearchParams(location.search).get('window');
    return Object.prototype.hasOwnProperty.call(windows, asked) ? asked : default_window;
}

export function show_window() {
    document.querySelectorAll('#windows a').forEach((a) => {
        a.setAttribute('aria-current', a.dataset.window === page.window_name ? 'true' : 'false');
    });
    document.title = page.host_name ? `templog · ${page.host_name} · ${page.window_name}` :
        `templog · ${page.window_name}`;
}

export function show_host(name) {
    page.host_name = name;
    document.getElementById('host').textContent = name ? ` · ${name}` : '';
    show_window();
}

// templog-export's live page: a line of the states' counts, then one card per followed device
// with its newest readings, the age of the newest, the run's state and a chart of the chosen
// window; beyond a few devices, one row per device instead (those needing attention first),
// whose chart, table and CSV open from its name, or by themselves for a few rows that stay in
// view. The states and a small picture of each
// device's window come in one answer, /api/v1/summary; a chart's readings from
// /api/v1/readings; the changes on the event stream /events, which the browser reconnects by
// itself after the exporter restarts (the page then loads everything again, since readings
// may have come while it was away). Each device's state and period are the exporter's. Text
// from outside (device names, sensor names, the host) goes into the page through textContent
// only. Every number is shown in the browser's locale with one format; every time in the
// browser's zone, which the axis names. Without Chart.js (libjs-chart.js not installed) the
// page says so and keeps the cards and the tables.
'use strict';

// The windows a URL can choose (?window=...), in seconds, smallest first. Without one in the
// URL, the smallest that holds the current runs; another name is the 24 h window.
const windows = { '1h': 3600, '24h': 86400, '7d': 7 * 86400, '30d': 30 * 86400 };
const default_window = '24h';
// Ticks of the time axis for each window: the step, and whether it counts whole local days.
const tick_steps = {
    '1h': { step_ms: 10 * 60e3, days: false },
    '24h': { step_ms: 3 * 3600e3, days: false },
    '7d': { step_ms: 86400e3, days: true },
    '30d': { step_ms: 5 * 86400e3, days: true },
};
// Two readings further apart than this many periods have a gap between them, as on the server.
const gap_periods = 1.5;
// Beyond this many devices the page is a list of rows, not cards.
const list_above = 12;
// Rows of the list drawn at first, and added by each "show more": the page stays light
// however many devices there are.
const rows_step = 200;
// A row that stays in view this long opens its chart, table and CSV by itself, at most
// auto_open_max rows at once (so that the first view asks for a few charts, not a screenful);
// one that leaves the view closes again, unless it was opened by a click.
const auto_open_after_ms = 1500;
const auto_open_max = 3;
// How long each announcement stays in the live region before the next one replaces it, so
// that a screen reader has said it; and how many may wait (beyond: one that says so).
const announce_ms = 1500;
const announce_waiting_max = 8;
// The sparkline of a row: its size in pixels.
const spark_w = 120;
const spark_h = 24;
const svg_ns = 'http://www.w3.org/2000/svg';
// An event stream that the server refused (not merely lost: a 503 when it has as many clients
// as it takes, with its Retry-After of 10 s) is opened anew after this pause.
const reopen_ms = 10000;
// Live points beyond this many per sensor: the window is fetched again, reduced by the server.
const live_points_max = 6000;
const sensor_colours = ['#d9480f', '#1971c2'];
// The band of a sensor's limits (--limit), behind its line, and the mark of a reading outside.
const band_colours = ['rgba(217, 72, 15, 0.10)', 'rgba(25, 113, 194, 0.10)'];
const outside_colour = '#c92a2a';
// Sensor 1's line is dashed, so that the two lines differ by more than their colour.
const sensor_dashes = [[], [6, 3]];
const no_reading = 'no reading';

const state_texts = {
    running: 'running',
    ended: 'ended on a communication error',
    stopped: 'stopped',
    stale: 'stalled: no reading for three periods',
    waiting: 'waiting for a first reading',
};
const have_chart = typeof Chart === 'function';
// The summary line's states, in its order; "waiting" only when some device waits.
const summary_states = [['running', 'running'], ['stale', 'stalled'], ['stopped', 'stopped'],
    ['ended', 'ended'], ['waiting', 'waiting']];
// Who needs attention first: ended on a communication error, stalled, a reading outside its
// limits, stopped, running, not yet read.
const rank_of_state = { ended: 0, stale: 1, stopped: 3, running: 4, waiting: 5 };
const rank_outside = 2;

// Everything the page knows, by device name: its card's elements, its chart, its newest
// reading, period and state.
const devices = new Map();
let window_name = default_window;
// Whether the window is settled: named by the URL or a click, or chosen at the first load.
let window_chosen = false;
let host_name = '';
let link_state = 'connecting';
// Whether the readings are current: false from a lost connection until everything is loaded
// again, since until then a silence may be the connection's, not the logger's.
let current = false;
let events = null;
let events_were_open = false;
// 'pending' until the first summary, then 'cards' or 'list' for the page's life.
let view = 'pending';
// The list's filter (a part of the name), the state a summary link picked ('' for all), the
// order, and how many rows are drawn.
let name_filter = '';
let state_filter = '';
let order = 'attention';
let rows_max = rows_step;
let arrange_due = false;
let summary_due = false;
// The rows in view (their devices), and those of them opened by themselves.
let row_watch = null;
const rows_in_view = new Set();
const auto_opened = new Set();
const announce_waiting = [];
let announce_timer = null;
// Bumped by every full load, so that an answer to an older one is dropped.
let load_generation = 0;

const time_format = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const day_format = new Intl.DateTimeFormat(undefined, { weekday: 'short', day: 'numeric' });
const date_format = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short' });
const full_format = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
// One number format for the cards, the axis, the tooltips and the tables: the log's four
// decimals, in the browser's locale (21.2500, 21,2500); the axis drops trailing zeros.
const value_format = new Intl.NumberFormat(undefined, {
    minimumFractionDigits: 4, maximumFractionDigits: 4, useGrouping: false,
});
const tick_format = new Intl.NumberFormat(undefined, { maximumFractionDigits: 4, useGrouping: false });

function value_text(v) {
    return v === null || v === undefined ? no_reading : value_format.format(v);
}

// "Asia/Kolkata, UTC+05:30": the browser's zone and its offset now.
function zone_text() {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
    const offset = -new Date().getTimezoneOffset();
    const a = Math.abs(offset);
    const hh = String(Math.floor(a / 60)).padStart(2, '0');
    const mm = String(a % 60).padStart(2, '0');
    return `${zone}, UTC${offset < 0 ? '−' : '+'}${hh}:${mm}`;
}

// A live region's message: polite, so that it waits for what the reader is saying. Each one
// stays a while before the next takes its place, so that none is replaced unheard. An urgent
// one (the connection's: whether anything else shown is current) is said at once, and the one
// it interrupted is said again after it.
function announce(text, urgent = false) {
    if (announce_timer === null) {
        say(text);
    } else if (urgent) {
        clearTimeout(announce_timer);
        const interrupted = document.getElementById('announce').textContent;
        if (interrupted) announce_waiting.unshift(interrupted);
        if (announce_waiting.length > announce_waiting_max) announce_waiting.pop();
        say(text);
    } else if (announce_waiting.length < announce_waiting_max) {
        announce_waiting.push(text);
    } else {
        announce_waiting[announce_waiting_max - 1] =
            'More devices changed their state: the line at the top counts them';
    }
}

function say(text) {
    document.getElementById('announce').textContent = text;
    announce_timer = setTimeout(() => {
        announce_timer = null;
        if (announce_waiting.length) say(announce_waiting.shift());
    }, announce_ms);
}

function sensor_name(dev, i) {
    return dev.sensor_names[i] || `Sensor ${i}`;
}

// The URL holds what the list shows: the window (once chosen), the filter, the state, the order.
function update_url() {
    const query = new URLSearchParams();
    if (window_chosen) query.set('window', window_name);
    if (name_filter) query.set('filter', name_filter);
    if (state_filter) query.set('state', state_filter);
    if (order !== 'attention') query.set('order', order);
    const text = query.toString();
    history.replaceState(null, '', text ? `?${text}` : location.pathname);
}

function window_from_url() {
    const asked = new URLSearchParams(location.search).get('window');
    return Object.prototype.hasOwnProperty.call(windows, asked) ? asked : default_window;
}

// A request that failed: the connection is taken as lost, and the page says so first.
function lost(err) {
    show_link('lost', `connection lost: ${err.message}`);
}

function show_link(what, text) {
    const link = document.getElementById('link');
    const was = link_state;
    link_state = what;
    link.dataset.link = what;
    link.textContent = text;
    document.body.dataset.link = what;
    if (what === 'lost') current = false;
    if (what === 'lost' && was !== 'lost') {
        announce('Connection to templog-export lost: the values shown are the last ones it sent',
            true);
    } else if (what === 'live' && was === 'lost') {
        announce('Connection to templog-export back: live again', true);
    }
    // Values held over a lost connection are greyed; back, the ages and states move again.
    devices.forEach(show_age);
}

// "3 s", "4 min 10 s", "2 h 5 min", "3 d 4 h" ago.
function age_text(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 60) return `${s} s ago`;
    if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s ago`;
    if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min ago`;
    return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h ago`;
}

// Tick values at round local times (the browser's own zone) from min to max.
function local_ticks(min_ms, max_ms) {
    const { step_ms, days } = tick_steps[window_name];
    const first = new Date(min_ms);
    if (days) {
        first.setHours(0, 0, 0, 0);
    } else {
        // Round to the step within the local day, so that 3 h ticks fall on 00, 03, 06 ...
        const midnight = new Date(min_ms);
        midnight.setHours(0, 0, 0, 0);
        const into_day = min_ms - midnight.getTime();
        first.setTime(midnight.getTime() + Math.floor(into_day / step_ms) * step_ms);
    }
    const ticks = [];
    const t = new Date(first.getTime());
    while (t.getTime() <= max_ms && ticks.length < 200) {
        if (t.getTime() >= min_ms) ticks.push({ value: t.getTime() });
        if (days) {
            // Whole local days, right across a change to or from summer time.
            t.setDate(t.getDate() + step_ms / 86400e3);
        } else {
            t.setTime(t.getTime() + step_ms);
        }
    }
    return ticks;
}

function tick_label(value) {
    const d = new Date(value);
    if (tick_steps[window_name].days) return date_format.format(d);
    if (d.getHours() === 0 && d.getMinutes() === 0 && window_name !== '1h') {
        return day_format.format(d);
    }
    return time_format.format(d);
}

// Whether value v lies outside the limits l ({low, high}, either null for an open end).
function outside(l, v) {
    if (!l || v === null || v === undefined) return false;
    return (l.low !== null && v < l.low) || (l.high !== null && v > l.high);
}

// A point outside its sensor's limits is drawn as a dot of its own colour, whatever its
// neighbours; any other keeps the line's rule (a dot only when alone between gaps).
function point_radius(context) {
    const p = context.dataset.data[context.dataIndex];
    const limits = context.chart.$limits;
    if (p && limits && outside(limits[context.datasetIndex], p.y)) return 3;
    return alone_radius(context);
}

function point_colour(context) {
    const p = context.dataset.data[context.dataIndex];
    const limits = context.chart.$limits;
    if (p && limits && outside(limits[context.datasetIndex], p.y)) return outside_colour;
    return sensor_colours[context.datasetIndex];
}

// Draws each sensor's limits as a band under the lines; an open end reaches the chart's edge.
const limit_band = {
    id: 'limit_band',
    beforeDatasetsDraw(chart) {
        const limits = chart.$limits;
        if (!limits) return;
        const { ctx, chartArea: area } = chart;
        const y = chart.scales.y;
        limits.forEach((l, i) => {
            if (!l) return;
            const top = l.high === null ? area.top : Math.max(area.top, y.getPixelForValue(l.high));
            const bottom = l.low === null ? area.bottom :
                Math.min(area.bottom, y.getPixelForValue(l.low));
            if (!(bottom > top)) return;
            ctx.save();
            ctx.fillStyle = band_colours[i];
            ctx.fillRect(area.left, top, area.right - area.left, bottom - top);
            ctx.restore();
        });
    },
};

function alone_radius(context) {
    const data = context.dataset.data;
    const i = context.dataIndex;
    const p = data[i];
    if (!p || p.y === null) return 0;
    const before = i > 0 && data[i - 1].y !== null;
    const after = i + 1 < data.length && data[i + 1].y !== null;
    return before || after ? 0 : 2.5;
}

// Without Chart.js: an object that holds the data as a chart would, so that the cards and the
// tables work the same.
function chart_stand_in() {
    return {
        data: { datasets: [0, 1].map((i) => ({ label: `Sensor ${i}`, data: [] })) },
        options: { scales: { x: {} } },
        update() {},
    };
}

function make_chart(canvas) {
    if (!have_chart) {
        canvas.parentElement.hidden = true;
        return chart_stand_in();
    }
    return new Chart(canvas, {
        type: 'line',
        plugins: [limit_band],
        data: {
            datasets: [0, 1].map((i) => ({
                label: `Sensor ${i}`,
                data: [],
                borderColor: sensor_colours[i],
                backgroundColor: sensor_colours[i],
                borderDash: sensor_dashes[i],
                borderWidth: 1.5,
                // Lines carry no dots, but a reading alone between gaps is a dot, or
                // it would not show at all.
                pointRadius: point_radius,
                pointBackgroundColor: point_colour,
                pointBorderColor: point_colour,
                pointHitRadius: 4,
                // A null point breaks the line: a gap is never drawn across.
                spanGaps: false,
            })),
        },
        options: {
            animation: false,
            // The points are {x: ms, y: degrees | null}, sorted by time.
            parsing: false,
            normalized: true,
            maintainAspectRatio: false,
            interaction: { mode: 'nearest', axis: 'x', intersect: false },
            scales: {
                x: {
                    type: 'linear',
                    afterBuildTicks: (scale) => {
                        scale.ticks = local_ticks(scale.min, scale.max);
                    },
                    ticks: { callback: tick_label, maxRotation: 0, autoSkipPadding: 12 },
                    title: { display: true, text: `Time (${zone_text()})` },
                },
                y: {
                    type: 'linear',
                    title: { display: true, text: '°C' },
                    ticks: { callback: (value) => tick_format.format(value) },
                },
            },
            plugins: {
                legend: {
                    display: true,
                    position: 'top',
                    align: 'end',
                    // A stroke for each sensor, dashed as its line is (the legend's own
                    // items take a point's style, which has no dash).
                    labels: {
                        usePointStyle: true,
                        pointStyle: 'line',
                        pointStyleWidth: 32,
                        generateLabels: (chart) => Chart.defaults.plugins.legend.labels
                            .generateLabels(chart).map((item) => ({
                                ...item, lineDash: sensor_dashes[item.datasetIndex],
                            })),
                    },
                },
                tooltip: {
                    callbacks: {
                        title: (items) => (items.length ? full_format.format(new Date(items[0].parsed.x)) : ''),
                        label: (item) => (item.parsed.y === null ? `${item.dataset.label}: ${no_reading}` :
                            `${item.dataset.label}: ${value_text(item.parsed.y)} °C`),
                    },
                },
            },
        },
    });
}

// What the page knows of a device, made on first sight; its card in the card view, in name
// order; in the list, its row when it is drawn, and its card while it is open.
function device_entry(name) {
    let dev = devices.get(name);
    if (dev) return dev;
    dev = {
        name,
        card: null,
        sensor_names: [null, null],
        // Each sensor's limits, {low, high} with null for an open end, or null: none.
        limits: [null, null],
        chart: null,
        state: 'waiting',
        period_s: null,
        last_time: null,
        last_values: [null, null],
        // A run boundary (the run ended) seen live: the next live point starts a new line.
        break_next: false,
        // The full load whose window this device has fetched, or is fetching.
        loaded_for: 0,
        // The state last shown, to announce a change.
        shown: null,
        run_start: null,
        rank: rank_of_state.waiting,
        // The summary's picture of the window: per sensor its values, null for none.
        spark: null,
        row: null,
        detail: null,
        // While its row is in view: since when, and the timer that then opens it; whether a
        // click closed it (it stays closed until the row leaves the view).
        in_view_since: 0,
        in_view_timer: null,
        kept_closed: false,
    };
    devices.set(name, dev);
    document.getElementById('empty').hidden = true;
    if (view === 'cards') place_card(dev);
    if (view === 'list') schedule_arrange();
    schedule_summary();
    return dev;
}

// A device's card in the card view, before the next name.
function place_card(dev) {
    attach_card(dev);
    const main = document.getElementById('devices');
    const after = [...devices.keys()].filter((other) => other > dev.name && devices.get(other).card)
        .sort()[0];
    main.insertBefore(dev.card, after === undefined ? null : devices.get(after).card);
}

// The elements of a device's card, made from the template, filled with what is known.
function attach_card(dev) {
    const name = dev.name;
    const card = document.getElementById('device-card').content.firstElementChild.cloneNode(true);
    card.dataset.device = name;
    card.querySelector('.name').textContent = name;
    Object.assign(dev, {
        card,
        values: [...card.querySelectorAll('.value')],
        units: [...card.querySelectorAll('.unit')],
        labels: [...card.querySelectorAll('.label')],
        limit_els: [...card.querySelectorAll('.limit')],
        table: card.querySelector('details'),
        csv: card.querySelector('a.csv'),
        state_el: card.querySelector('.state'),
        age_el: card.querySelector('.age'),
        loaded_for: 0,
    });
    const canvas = card.querySelector('canvas');
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label',
        `Chart of both sensors of ${name} over the chosen window; its readings are in the table below`);
    card.querySelector('caption').textContent = `Readings of ${name} in the chosen window`;
    card.querySelector('.time-head').textContent = `Time (${zone_text()})`;
    dev.chart = make_chart(canvas);
    dev.chart.$limits = dev.limits;
    // Filled as soon as it opens (the observer runs before the next task, where the 'toggle'
    // event comes later), so that whoever opened it finds its rows there.
    new MutationObserver(() => show_table(dev))
        .observe(dev.table, { attributes: true, attributeFilter: ['open'] });
    show_sensor_names(dev);
    set_window_range(dev);
    if (dev.last_time !== null) {
        const time = dev.last_time;
        dev.last_time = null;
        show_values(dev, time, dev.last_values);
    } else {
        show_age(dev);
    }
}

// A list row's card let go when it is closed, its chart with it.
function detach_card(dev) {
    if (dev.chart && dev.chart.destroy) dev.chart.destroy();
    dev.chart = null;
    dev.card = null;
}

function show_sensor_names(dev) {
    show_row(dev);
    if (!dev.card) return;
    [0, 1].forEach((i) => {
        const name = sensor_name(dev, i);
        dev.labels[i].textContent = name;
        dev.chart.data.datasets[i].label = name;
        dev.card.querySelector(`.sensor-head[data-sensor="${i}"]`).textContent = `${name} (°C)`;
    });
}

// The table view: the chart's points as rows (a time with a value of either sensor), the same
// values in the same format; made only while it is open.
function show_table(dev) {
    if (!dev.card || !dev.table.open) return;
    const sets = dev.chart.data.datasets.map((set) => set.data);
    const rows = new Map();
    sets.forEach((data, i) => data.forEach((p) => {
        if (p.y === null) return;
        if (!rows.has(p.x)) rows.set(p.x, [null, null]);
        rows.get(p.x)[i] = p.y;
    }));
    const body = document.createElement('tbody');
    [...rows.keys()].sort((a, b) => a - b).forEach((x) => {
        const tr = document.createElement('tr');
        tr.dataset.time = String(x);
        const th = document.createElement('th');
        th.scope = 'row';
        th.textContent = full_format.format(new Date(x));
        tr.appendChild(th);
        rows.get(x).forEach((v) => {
            const td = document.createElement('td');
            td.textContent = value_text(v);
            tr.appendChild(td);
        });
        body.appendChild(tr);
    });
    dev.table.querySelector('tbody').replaceWith(body);
}

function show_values(dev, time, values) {
    if (dev.last_time !== null && time < dev.last_time) return;
    dev.last_time = time;
    dev.last_values = values;
    if (!dev.card) {
        show_age(dev);
        show_row(dev);
        return;
    }
    dev.card.dataset.time = String(time);
    values.forEach((v, i) => {
        const el = dev.values[i];
        if (!el) return;
        const missing = v === null || v === undefined;
        el.textContent = value_text(v);
        // "no reading" stands alone: no unit after it, on screen or for a screen reader.
        dev.units[i].hidden = missing;
        if (missing) {
            el.dataset.null = '';
        } else {
            delete el.dataset.null;
        }
        show_limit(dev, i, missing ? null : v);
    });
    show_age(dev);
    show_row(dev);
}

// A reading outside its sensor's limits says so beside its value, in words.
function show_limit(dev, i, v) {
    const el = dev.limit_els[i];
    const l = dev.limits[i];
    if (!el) return;
    el.hidden = !outside(l, v);
    if (el.hidden) {
        el.textContent = '';
        delete dev.values[i].dataset.outside;
        return;
    }
    el.textContent = l.high !== null && v > l.high ?
        `above its limit of ${value_text(l.high)} °C` : `below its limit of ${value_text(l.low)} °C`;
    dev.values[i].dataset.outside = '';
}

// The state the exporter gave. Cut off from it, the page knows nothing new of the device: it
// shows the state it was last told.
function shown_state(dev) {
    if (link_state === 'lost') return dev.shown !== null ? dev.shown : dev.state;
    return dev.state;
}

// Where the device stands in the attention order.
function rank(dev) {
    const state = dev.shown !== null ? dev.shown : dev.state;
    const r = rank_of_state[state] === undefined ? rank_of_state.waiting : rank_of_state[state];
    if (r > rank_outside && dev.last_time !== null &&
        dev.last_values.some((v, i) => outside(dev.limits[i], v))) {
        return rank_outside;
    }
    return r;
}

function show_age(dev) {
    const state = shown_state(dev);
    if (dev.shown !== null && dev.shown !== state) {
        announce(`${dev.name}: ${state_texts[state] || state}`);
    }
    if (dev.shown !== state) schedule_summary();
    dev.shown = state;
    const r = rank(dev);
    if (r !== dev.rank) {
        dev.rank = r;
        schedule_arrange();
    }
    const age = dev.last_time === null ? '' : age_text(Date.now() / 1000 - dev.last_time);
    if (dev.row) {
        const cells = dev.row_cells;
        cells.state.dataset.state = state;
        cells.state.textContent = state_texts[state] || state;
        cells.age.textContent = age;
    }
    if (!dev.card) return;
    dev.state_el.dataset.state = state;
    dev.state_el.textContent = state_texts[state] || state;
    dev.age_el.textContent = age ? `· newest reading ${age}` : '';
}

// A device object of /api/v1/devices or of a "state" event.
function take_device(obj) {
    if (!obj || typeof obj.name !== 'string') return;
    const dev = device_entry(obj.name);
    if (obj.state === 'ended' && dev.state !== 'ended') dev.break_next = true;
    if (typeof obj.state === 'string') dev.state = obj.state;
    if (typeof obj.period_s === 'number' && obj.period_s > 0) dev.period_s = obj.period_s;
    if (typeof obj.run_start === 'number') dev.run_start = obj.run_start;
    if (Array.isArray(obj.sensor_names)) {
        dev.sensor_names = [0, 1].map((i) => (typeof obj.sensor_names[i] === 'string' &&
            obj.sensor_names[i] !== '' ? obj.sensor_names[i] : null));
        show_sensor_names(dev);
    }
    if (Array.isArray(obj.limits)) {
        const bound = (v) => (typeof v === 'number' ? v : null);
        dev.limits = [0, 1].map((i) => {
            const l = obj.limits[i];
            if (!l || typeof l !== 'object') return null;
            const limits = { low: bound(l.low), high: bound(l.high) };
            return limits.low === null && limits.high === null ? null : limits;
        });
        if (dev.chart) {
            dev.chart.$limits = dev.limits;
            dev.chart.update();
        }
    }
    if (Array.isArray(obj.spark)) {
        dev.spark = obj.spark;
        if (dev.row) draw_spark(dev);
    }
    if (obj.last && typeof obj.last.time === 'number' && Array.isArray(obj.last.values)) {
        show_values(dev, obj.last.time, obj.last.values);
    } else {
        show_age(dev);
    }
}

function set_window_range(dev) {
    if (!dev.chart) return;
    const now = Date.now();
    const x = dev.chart.options.scales.x;
    x.min = now - windows[window_name] * 1000;
    x.max = now;
    // The download is the window as it stands, every reading of it.
    const query = new URLSearchParams({
        device: dev.name, since: String(Math.floor(x.min / 1000)),
        until: String(Math.ceil(x.max / 1000)), format: 'csv',
    });
    dev.csv.href = `/api/v1/readings?${query}`;
}

// The smallest window that holds the current run of every device (the largest one when a run
// is older than all).
function fitting_window() {
    const starts = [...devices.values()].map((dev) => dev.run_start).filter((t) => t !== null);
    if (!starts.length) return default_window;
    const age = Date.now() / 1000 - Math.min(...starts);
    const names = Object.keys(windows);
    return names.find((name) => windows[name] >= age) || names[names.length - 1];
}

// The silence that is a gap in live readings: from the exporter's period (none while it is
// not known).
function gap_limit_ms(dev) {
    return dev.period_s ? gap_periods * dev.period_s * 1000 : Infinity;
}

// A live reading: the chart's lines go on, broken where the reading comes after a silence, a
// run boundary, or a sensor without a value.
function append_reading(dev, time, values) {
    if (!dev.chart) return;
    const x = time * 1000;
    const break_here = dev.break_next;
    dev.break_next = false;
    let too_many = false;
    dev.chart.data.datasets.forEach((set, i) => {
        const data = set.data;
        const last = data.length ? data[data.length - 1] : null;
        if (last && x <= last.x) return;
        const v = values[i] === undefined || values[i] === -300 ? null : values[i];
        // A null value breaks the line by itself; a silence or a new run needs a null point
        // between the two readings.
        if (last && last.y !== null && v !== null &&
            (break_here || x - last.x > gap_limit_ms(dev))) {
            data.push({ x: (last.x + x) / 2, y: null });
        }
        data.push({ x, y: v });
        const start = dev.chart.options.scales.x.min;
        while (data.length > 1 && data[1].x < start) data.shift();
        if (data.length > live_points_max) too_many = true;
    });
    set_window_range(dev);
    dev.chart.update('none');
    show_table(dev);
    if (too_many) load_readings(dev, load_generation).catch(lost);
}

// The window's readings of one device; points that came live meanwhile are kept.
async function load_readings(dev, generation) {
    dev.loaded_for = generation;
    const until = Math.floor(Date.now() / 1000);
    const since = until - windows[window_name];
    const query = new URLSearchParams({ device: dev.name, since: String(since), until: String(until) });
    const reply = await fetch(`/api/v1/readings?${query}`, { cache: 'no-store' });
    if (!reply.ok) throw new Error(`readings of ${dev.name}: HTTP ${reply.status}`);
    const body = await reply.json();
    if (generation !== load_generation || !dev.chart) return;
    if (typeof body.period_s === 'number' && body.period_s > 0) dev.period_s = body.period_s;
    dev.chart.data.datasets.forEach((set, i) => {
        const points = (body.sensors && body.sensors[i]) || [];
        const data = points.map(([t, v]) => ({ x: t * 1000, y: v === -300 ? null : v }));
        const end = data.length ? data[data.length - 1].x : -Infinity;
        const live = set.data.filter((p) => p.x > end);
        set.data = data.concat(live);
    });
    set_window_range(dev);
    dev.chart.update('none');
    show_table(dev);
}

// Every device's state and its window's picture, in one answer.
async function load_summary() {
    const reply = await fetch(`/api/v1/summary?window=${window_name}`, { cache: 'no-store' });
    if (!reply.ok) throw new Error(`summary: HTTP ${reply.status}`);
    const body = await reply.json();
    return Array.isArray(body.devices) ? body : { devices: [] };
}

// Devices, their newest readings and the window of each, from the start.
async function load_all() {
    const generation = ++load_generation;
    try {
        let body = await load_summary();
        if (generation !== load_generation) return;
        if (view === 'pending') set_view(body.devices.length > list_above ? 'list' : 'cards');
        if (typeof body.host === 'string') show_host(body.host);
        body.devices.forEach(take_device);
        let refetch = false;
        if (!window_chosen) {
            window_chosen = true;
            refetch = fitting_window() !== window_name;
            window_name = fitting_window();
            show_window();
            devices.forEach(set_window_range);
            // The list's pictures are of the window: asked again for the one chosen.
            if (refetch && view === 'list') {
                body = await load_summary();
                if (generation !== load_generation) return;
                body.devices.forEach(take_device);
            }
        }
        if (!devices.size) document.getElementById('empty').hidden = false;
        arrange();
        show_summary();
        // A device whose window a live event already fetched for this load is not fetched twice;
        // in the list, only the charts open.
        const fetching = [...devices.values()]
            .filter((dev) => dev.chart && (refetch || dev.loaded_for !== generation));
        // One device's window that cannot be had leaves the others' charts alone.
        const results = await Promise.allSettled(fetching.map((dev) => load_readings(dev, generation)));
        const failed = results.find((r) => r.status === 'rejected');
        if (failed) throw failed.reason;
        if (generation === load_generation) {
            current = link_state !== 'lost';
            document.body.dataset.loaded = String(generation);
        }
    } catch (err) {
        show_link('lost', `connection lost: cannot load the readings (${err.message})`);
    }
}

function parse_event(message) {
    try {
        return JSON.parse(message.data);
    } catch (err) {
        return null;
    }
}

// A device first seen in an event (a log that appeared since the page loaded): its card, with
// the window's readings from its files.
function event_device(name) {
    const dev = device_entry(name);
    if (dev.chart && dev.loaded_for === 0) {
        load_readings(dev, load_generation).catch(lost);
    }
    return dev;
}

function open_events() {
    // The states of every device come with the summary: the stream brings their changes.
    events = new EventSource('/events?only=changes');
    events.addEventListener('open', () => {
        show_link('live', 'live');
        // Back after a restart or a lost connection: what came meanwhile is only in the API.
        if (events_were_open) load_all();
        events_were_open = true;
    });
    events.addEventListener('error', () => {
        show_link('lost', 'connection lost: reconnecting to templog-export…');
        // A refused stream (an HTTP error) is not retried by the browser: open a new one.
        if (events.readyState === EventSource.CLOSED) {
            events_were_open = true;
            setTimeout(open_events, reopen_ms);
        }
    });
    events.addEventListener('state', (message) => {
        const obj = parse_event(message);
        if (obj && typeof obj.name === 'string') {
            event_device(obj.name);
            take_device(obj);
        }
    });
    events.addEventListener('reading', (message) => {
        const r = parse_event(message);
        if (!r || typeof r.device !== 'string' || typeof r.time !== 'number' ||
            !Array.isArray(r.values)) {
            return;
        }
        const dev = event_device(r.device);
        if (typeof r.state === 'string') dev.state = r.state;
        append_reading(dev, r.time, r.values);
        show_values(dev, r.time, r.values);
    });
}

function show_window() {
    document.querySelectorAll('#windows a').forEach((a) => {
        a.setAttribute('aria-current', a.dataset.window === window_name ? 'true' : 'false');
    });
    document.title = host_name ? `templog · ${host_name} · ${window_name}` : `templog · ${window_name}`;
}

function show_host(name) {
    host_name = name;
    document.getElementById('host').textContent = name ? ` · ${name}` : '';
    show_window();
}

function choose_window(event) {
    const a = event.target.closest('a[data-window]');
    if (!a) return;
    event.preventDefault();
    window_chosen = true;
    if (a.dataset.window === window_name) return;
    window_name = a.dataset.window;
    update_url();
    show_window();
    const generation = ++load_generation;
    if (view === 'list') {
        load_summary().then((body) => {
            if (generation === load_generation) body.devices.forEach(take_device);
        }).catch(lost);
    }
    devices.forEach((dev) => {
        if (!dev.chart) return;
        dev.chart.data.datasets.forEach((set) => { set.data = []; });
        set_window_range(dev);
        dev.chart.update('none');
        load_readings(dev, generation).catch(lost);
    });
}

// ---- The view: cards or a list, the summary line, the order and the filter ----

function set_view(which) {
    view = which;
    document.getElementById('list').hidden = view !== 'list';
    document.getElementById('controls').hidden = false;
    document.querySelectorAll('#controls .order').forEach((e) => { e.hidden = view !== 'list'; });
    document.body.dataset.view = view;
    if (view === 'cards') devices.forEach(place_card);
}

function matches(dev) {
    if (state_filter && shown_state(dev) !== state_filter) return false;
    return !name_filter || dev.name.toLowerCase().includes(name_filter.toLowerCase());
}

function compare(a, b) {
    if (order === 'attention' && a.rank !== b.rank) return a.rank - b.rank;
    if (a.name === b.name) return 0;
    return a.name < b.name ? -1 : 1;
}

function schedule_arrange() {
    if (arrange_due || view === 'pending') return;
    arrange_due = true;
    setTimeout(arrange, 250);
}

// The cards that pass the filter; or the list's rows in their order, the first rows_max.
function arrange() {
    arrange_due = false;
    if (view === 'cards') {
        devices.forEach((dev) => { if (dev.card) dev.card.hidden = !matches(dev); });
        return;
    }
    if (view !== 'list') return;
    const picked = [...devices.values()].filter(matches).sort(compare);
    const rows = [];
    picked.slice(0, rows_max).forEach((dev) => {
        if (!dev.row) make_row(dev);
        rows.push(dev.row);
        if (dev.detail) rows.push(dev.detail);
    });
    // Rows no longer drawn are let go, an open card with them.
    const drawn = new Set(rows);
    devices.forEach((dev) => {
        if (dev.row && !drawn.has(dev.row)) {
            if (dev.detail) detach_card(dev);
            unwatch_row(dev);
            dev.row = null;
            dev.detail = null;
        }
    });
    document.querySelector('#list tbody').replaceChildren(...rows);
    const more = document.getElementById('more');
    more.hidden = picked.length <= rows_max;
    const count = (n) => n.toLocaleString();
    let note = `${count(devices.size)} devices, shown as a list` +
        (order === 'attention' ? ', those needing attention first.' : ', by name.');
    if (picked.length < devices.size) note += ` ${count(picked.length)} match the filter.`;
    if (picked.length > rows_max) note += ` The first ${count(rows_max)} are shown.`;
    note += ' A device\'s name opens its chart, table and CSV.';
    document.getElementById('list-note').textContent = note;
}

function make_row(dev) {
    const tr = document.createElement('tr');
    tr.dataset.device = dev.name;
    const th = document.createElement('th');
    th.scope = 'row';
    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'open';
    open.textContent = dev.name;
    open.setAttribute('aria-expanded', 'false');
    open.addEventListener('click', () => {
        if (!dev.detail) {
            open_detail(dev);
            return;
        }
        // Closed by a click: it does not open by itself again until it has left the view.
        dev.kept_closed = true;
        close_detail(dev);
    });
    th.appendChild(open);
    tr.appendChild(th);
    const cell = (cls) => {
        const td = document.createElement('td');
        td.className = cls;
        tr.appendChild(td);
        return td;
    };
    const state_td = cell('state-cell');
    const state = document.createElement('span');
    state.className = 'state';
    state_td.appendChild(state);
    const age = cell('age-cell');
    const values = [0, 1].map(() => {
        const td = cell('value-cell');
        const label = document.createElement('span');
        label.className = 'sensor';
        const value = document.createElement('span');
        value.className = 'value';
        td.append(label, ' ', value);
        return { td, label, value };
    });
    const spark = document.createElementNS(svg_ns, 'svg');
    spark.setAttribute('width', String(spark_w));
    spark.setAttribute('height', String(spark_h));
    spark.setAttribute('viewBox', `0 0 ${spark_w} ${spark_h}`);
    spark.setAttribute('role', 'img');
    spark.setAttribute('aria-label', `Both sensors of ${dev.name} over the chosen window`);
    cell('spark-cell').appendChild(spark);
    dev.row = tr;
    dev.row_cells = { open, state, age, values, spark };
    watch_row(dev);
    show_row(dev);
    show_age(dev);
    draw_spark(dev);
}

// A row's values: each with its sensor's name, and words when outside its limits.
function show_row(dev) {
    if (!dev.row) return;
    dev.row_cells.values.forEach((c, i) => {
        const v = dev.last_values[i];
        const missing = v === null || v === undefined;
        c.label.textContent = sensor_name(dev, i);
        let text = missing ? no_reading : `${value_text(v)} °C`;
        const l = dev.limits[i];
        if (!missing && outside(l, v)) {
            text += l.high !== null && v > l.high ? ', above its limit' : ', below its limit';
            c.td.dataset.outside = '';
        } else {
            delete c.td.dataset.outside;
        }
        c.value.textContent = text;
    });
}

// The row's picture of the window: each sensor's line on a scale of its own, broken where
// there is no reading.
function draw_spark(dev) {
    if (!dev.row) return;
    const svg = dev.row_cells.spark;
    svg.replaceChildren();
    (dev.spark || []).slice(0, 2).forEach((values, i) => {
        if (!Array.isArray(values)) return;
        const numbers = values.filter((v) => typeof v === 'number');
        if (!numbers.length) return;
        let low = Math.min(...numbers);
        let high = Math.max(...numbers);
        if (high - low < 0.1) {
            low -= 0.05;
            high += 0.05;
        }
        const n = values.length;
        let d = '';
        let pen = false;
        values.forEach((v, k) => {
            if (typeof v !== 'number') {
                pen = false;
                return;
            }
            const x = n > 1 ? 1 + (k / (n - 1)) * (spark_w - 2) : spark_w / 2;
            const y = spark_h - 2 - ((v - low) / (high - low)) * (spark_h - 4);
            d += `${pen ? 'L' : 'M'}${x.toFixed(1)} ${y.toFixed(1)}`;
            pen = true;
        });
        const path = document.createElementNS(svg_ns, 'path');
        path.setAttribute('d', d);
        path.setAttribute('fill', 'none');
        path.setAttribute('stroke', sensor_colours[i]);
        path.setAttribute('stroke-width', '1.5');
        if (i === 1) path.setAttribute('stroke-dasharray', '4 2');
        svg.appendChild(path);
    });
}

// A row's chart, table and CSV, opened below it (from its name, or by itself in view).
function open_detail(dev) {
    if (dev.detail || !dev.row) return;
    attach_card(dev);
    const tr = document.createElement('tr');
    tr.className = 'detail';
    const td = document.createElement('td');
    td.colSpan = 6;
    td.appendChild(dev.card);
    tr.appendChild(td);
    dev.detail = tr;
    dev.row.after(tr);
    dev.row_cells.open.setAttribute('aria-expanded', 'true');
    load_readings(dev, load_generation).catch(lost);
}

function close_detail(dev) {
    if (!dev.detail) return;
    detach_card(dev);
    dev.detail.remove();
    dev.detail = null;
    dev.row_cells.open.setAttribute('aria-expanded', 'false');
    // Its place goes to another row in view, once the list is settled (a row closed while the
    // list is arranged anew may be one of several let go).
    if (auto_opened.delete(dev)) setTimeout(auto_open_next, 0);
}

// The list's rows watched while they are drawn: each in view since when.
function watch_row(dev) {
    if (!row_watch && typeof IntersectionObserver === 'function')
        row_watch = new IntersectionObserver(rows_seen, { threshold: 0.5 });
    if (row_watch) row_watch.observe(dev.row);
}

function unwatch_row(dev) {
    if (row_watch) row_watch.unobserve(dev.row);
    forget_in_view(dev);
}

function forget_in_view(dev) {
    rows_in_view.delete(dev);
    clearTimeout(dev.in_view_timer);
    dev.in_view_timer = null;
    dev.kept_closed = false;
    if (auto_opened.has(dev)) close_detail(dev);
}

function rows_seen(entries) {
    entries.forEach((entry) => {
        const dev = devices.get(entry.target.dataset.device);
        if (!dev || dev.row !== entry.target) return;
        if (!entry.isIntersecting) {
            forget_in_view(dev);
            return;
        }
        if (rows_in_view.has(dev)) return;
        rows_in_view.add(dev);
        dev.in_view_since = performance.now();
        dev.in_view_timer = setTimeout(auto_open_next, auto_open_after_ms);
    });
}

// Opens rows that stayed in view a moment, the highest in the list first, while fewer than
// auto_open_max are open by themselves.
function auto_open_next() {
    const now = performance.now();
    const ready = [...rows_in_view].filter((dev) => !dev.detail && !dev.kept_closed &&
        now - dev.in_view_since >= auto_open_after_ms - 50);
    if (ready.length === 0) return;
    const order_of = new Map([...document.querySelectorAll('#list tbody tr[data-device]')]
        .map((tr, k) => [tr, k]));
    ready.sort((a, b) => (order_of.get(a.row) ?? 0) - (order_of.get(b.row) ?? 0));
    for (const dev of ready) {
        if (auto_opened.size >= auto_open_max) break;
        auto_opened.add(dev);
        open_detail(dev);
    }
}

function schedule_summary() {
    if (summary_due) return;
    summary_due = true;
    setTimeout(show_summary, 250);
}

// "lab-pc: 998 running · 1 stalled · 0 stopped · 1 ended": one sentence for a screen reader
// (the dots are commas to it), each count a link that shows only its devices.
function show_summary() {
    summary_due = false;
    if (view === 'pending') return;
    const counts = {};
    summary_states.forEach(([state]) => { counts[state] = 0; });
    devices.forEach((dev) => {
        const state = shown_state(dev);
        if (state in counts) counts[state] += 1;
    });
    const line = document.getElementById('summary');
    const parts = [];
    if (host_name) parts.push(document.createTextNode(`${host_name}: `));
    summary_states.forEach(([state, word]) => {
        if (state === 'waiting' && !counts.waiting) return;
        if (parts.length && state !== 'running') {
            const dot = document.createElement('span');
            dot.setAttribute('aria-hidden', 'true');
            dot.textContent = ' · ';
            const comma = document.createElement('span');
            comma.className = 'visually-hidden';
            comma.textContent = ', ';
            parts.push(dot, comma);
        }
        const a = document.createElement('a');
        a.href = `?state=${state}`;
        a.dataset.state = state;
        a.textContent = `${counts[state].toLocaleString()} ${word}`;
        if (state_filter === state) a.setAttribute('aria-current', 'true');
        parts.push(a);
    });
    if (state_filter) {
        const all = document.createElement('a');
        all.href = '?';
        all.dataset.state = '';
        all.textContent = 'all devices';
        const sep = document.createTextNode('; show ');
        parts.push(sep, all);
    }
    parts.push(document.createTextNode('.'));
    // The same sentence again is not put in anew: a screen reader would say it again.
    const said = parts.map((p) => p.textContent).join('') + state_filter;
    if (line.dataset.said === said && !line.hidden) return;
    line.dataset.said = said;
    line.replaceChildren(...parts);
    line.hidden = false;
}

// A count of the summary clicked: only the devices of that state (the same again: all).
function choose_state(event) {
    const a = event.target.closest('a[data-state]');
    if (!a) return;
    event.preventDefault();
    state_filter = a.dataset.state === state_filter ? '' : a.dataset.state;
    rows_max = rows_step;
    update_url();
    arrange();
    show_summary();
}

// Chart.js's texts and grid lines in the page's own colours (light or dark).
function chart_colours() {
    if (!have_chart) {
        document.getElementById('no-chart').hidden = false;
        return;
    }
    const style = getComputedStyle(document.documentElement);
    Chart.defaults.color = style.getPropertyValue('--muted').trim() || Chart.defaults.color;
    Chart.defaults.borderColor = style.getPropertyValue('--line').trim() || Chart.defaults.borderColor;
}

function start() {
    chart_colours();
    window_name = window_from_url();
    const query = new URLSearchParams(location.search);
    window_chosen = query.has('window');
    name_filter = query.get('filter') || '';
    state_filter = Object.prototype.hasOwnProperty.call(rank_of_state, query.get('state')) ?
        query.get('state') : '';
    order = query.get('order') === 'name' ? 'name' : 'attention';
    document.getElementById('filter').value = name_filter;
    document.getElementById('order').value = order;
    show_window();
    document.getElementById('windows').addEventListener('click', choose_window);
    document.getElementById('summary').addEventListener('click', choose_state);
    document.getElementById('controls').addEventListener('submit', (e) => e.preventDefault());
    document.getElementById('filter').addEventListener('input', (e) => {
        name_filter = e.target.value;
        rows_max = rows_step;
        update_url();
        arrange();
    });
    document.getElementById('order').addEventListener('change', (e) => {
        order = e.target.value === 'name' ? 'name' : 'attention';
        update_url();
        arrange();
    });
    document.getElementById('more').addEventListener('click', () => {
        rows_max += rows_step;
        arrange();
    });
    open_events();
    load_all();
    // The ages count on between readings (in the list, those of the rows drawn); the charts'
    // windows move with the clock.
    setInterval(() => devices.forEach((dev) => {
        if (view !== 'list' || dev.row) show_age(dev);
    }), 1000);
    setInterval(() => devices.forEach((dev) => {
        if (!dev.chart) return;
        set_window_range(dev);
        dev.chart.update('none');
    }), 30000);
}

start();

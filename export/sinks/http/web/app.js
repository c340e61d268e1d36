// templog-export's live page: a line of the states' counts, then one card per followed device
// with its newest readings, the age of the newest, the run's state and a chart of the chosen
// window; beyond a few devices, one row per device instead (those needing attention first),
// whose chart, table and CSV open from its name, or by themselves for a few rows that stay in
// view. The states and a small picture of each device's window come in one answer,
// /api/v1/summary; a chart's readings from /api/v1/readings; the changes on the event stream
// /events, which the browser reconnects by itself after the exporter restarts (the page then
// loads everything again, since readings may have come while it was away). Each device's
// state and period are the exporter's. Text from outside (device names, sensor names, the
// host) goes into the page through textContent only. Every number is shown in the browser's
// locale with one format; every time in the browser's zone, which the axis names. Without
// Chart.js (libjs-chart.js not installed) the page says so and keeps the cards and the tables.
//
// The script is this module (index.html's one <script type="module">) and those it imports,
// one job each: page.js (where the page stands, its URL and title), words.js (numbers, times,
// states, the live region), plot.js (the charts), cards.js (the devices and their cards),
// api.js (the JSON API and the event stream) and fleet.js (the list, its filter and order, the
// summary line). This one starts the page: the choices the URL holds, the controls, the clock.

import {
    devices, page, rank_of_state, rows_step, show_window, update_url, window_from_url,
} from './page.js';
import { chart_colours } from './plot.js';
import { set_window_range, show_age, take_device } from './cards.js';
import { load_all, load_readings, load_summary, lost, open_events } from './api.js';
import { arrange, choose_state } from './fleet.js';

function choose_window(event) {
    const a = event.target.closest('a[data-window]');
    if (!a) return;
    event.preventDefault();
    page.window_chosen = true;
    if (a.dataset.window === page.window_name) return;
    page.window_name = a.dataset.window;
    update_url();
    show_window();
    const generation = ++page.load_generation;
    if (page.view === 'list') {
        load_summary().then((body) => {
            if (generation === page.load_generation) body.devices.forEach(take_device);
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

function start() {
    chart_colours();
    page.window_name = window_from_url();
    const query = new URLSearchParams(location.search);
    page.window_chosen = query.has('window');
    page.name_filter = query.get('filter') || '';
    page.state_filter = Object.prototype.hasOwnProperty.call(rank_of_state, query.get('state')) ?
        query.get('state') : '';
    page.order = query.get('order') === 'name' ? 'name' : 'attention';
    document.getElementById('filter').value = page.name_filter;
    document.getElementById('order').value = page.order;
    show_window();
    document.getElementById('windows').addEventListener('click', choose_window);
    document.getElementById('summary').addEventListener('click', choose_state);
    document.getElementById('controls').addEventListener('submit', (e) => e.preventDefault());
    document.getElementById('filter').addEventListener('input', (e) => {
        page.name_filter = e.target.value;
        page.rows_max = rows_step;
        update_url();
        arrange();
    });
    document.getElementById('order').addEventListener('change', (e) => {
        page.order = e.target.value === 'name' ? 'name' : 'attention';
        update_url();
        arrange();
    });
    document.getElementById('more').addEventListener('click', () => {
        page.rows_max += rows_step;
        arrange();
    });
    open_events();
    load_all();
    // The ages count on between readings (in the list, those of the rows drawn); the charts'
    // windows move with the clock.
    setInterval(() => devices.forEach((dev) => {
        if (page.view !== 'list' || dev.row) show_age(dev);
    }), 1000);
    setInterval(() => devices.forEach((dev) => {
        if (!dev.chart) return;
        set_window_range(dev);
        dev.chart.update('none');
    }), 30000);
}

start();

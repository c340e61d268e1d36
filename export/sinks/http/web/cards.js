// The devices of the live page and their cards: what the page knows of each device (made on
// first sight), its card with the newest readings, their age, the run's state, its chart and
// the table of the chart's readings; and the live readings added to the chart as they come.
// Text from outside (device and sensor names) goes in through textContent only.

import { devices, page, rank_of_state, rank_outside, windows } from './page.js';
import {
    age_text, announce, full_format, sensor_name, state_texts, value_text, zone_text,
} from './words.js';
import { make_chart, outside } from './plot.js';
import { load_readings, lost } from './api.js';
import { draw_spark, schedule_arrange, schedule_summary, show_row } from './fleet.js';

// Two readings further apart than this many periods have a gap between them, as on the server.
const gap_periods = 1.5;

// Live points beyond this many per sensor: the window is fetched again, reduced by the server.
const live_points_max = 6000;

// What the page knows of a device, made on first sight; its card in the card view, in name
// order; in the list, its row when it is drawn, and its card while it is open.
export function device_entry(name) {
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
    if (page.view === 'cards') place_card(dev);
    if (page.view === 'list') schedule_arrange();
    schedule_summary();
    return dev;
}

// A device's card in the card view, before the next name.
export function place_card(dev) {
    attach_card(dev);
    const main = document.getElementById('devices');
    const after = [...devices.keys()].filter((other) => other > dev.name && devices.get(other).card)
        .sort()[0];
    main.insertBefore(dev.card, after === undefined ? null : devices.get(after).card);
}

// The elements of a device's card, made from the template, filled with what is known.
export function attach_card(dev) {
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
export function detach_card(dev) {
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
export function show_table(dev) {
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

export function show_values(dev, time, values) {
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
export function shown_state(dev) {
    if (page.link_state === 'lost') return dev.shown !== null ? dev.shown : dev.state;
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

export function show_age(dev) {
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
export function take_device(obj) {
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

export function set_window_range(dev) {
    if (!dev.chart) return;
    const now = Date.now();
    const x = dev.chart.options.scales.x;
    x.min = now - windows[page.window_name] * 1000;
    x.max = now;
    // The download is the window as it stands, every reading of it.
    const query = new URLSearchParams({
        device: dev.name, since: String(Math.floor(x.min / 1000)),
        until: String(Math.ceil(x.max / 1000)), format: 'csv',
    });
    dev.csv.href = `/api/v1/readings?${query}`;
}

// The silence that is a gap in live readings: from the exporter's period (none while it is
// not known).
function gap_limit_ms(dev) {
    return dev.period_s ? gap_periods * dev.period_s * 1000 : Infinity;
}

// A live reading: the chart's lines go on, broken where the reading comes after a silence, a
// run boundary, or a sensor without a value.
export function append_reading(dev, time, values) {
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
    if (too_many) load_readings(dev, page.load_generation).catch(lost);
}

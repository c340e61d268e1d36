// templog-export's live page: one card per followed device with its newest readings, the age
// of the newest, the run's state and a chart of the chosen window. The readings come from
// /api/v1/devices and /api/v1/readings; new ones arrive on the event stream /events, which
// the browser reconnects by itself after the exporter restarts (the page then loads everything
// again, since readings may have come while it was away). Text from outside (device names,
// sensor names, the host) goes into the page through textContent only. Every number is shown
// in the browser's locale with one format; every time in the browser's zone, which the axis
// names. Without Chart.js (libjs-chart.js not installed) the page says so and keeps the
// cards and the tables.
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

// A live region's message: polite, so that it waits for what the reader is saying.
function announce(text) {
    document.getElementById('announce').textContent = text;
}

function sensor_name(dev, i) {
    return dev.sensor_names[i] || `Sensor ${i}`;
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
        announce('Connection to templog-export lost: the values shown are the last ones it sent');
    } else if (what === 'live' && was === 'lost') {
        announce('Connection to templog-export back: live again');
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

// The card of a device, made on first sight, kept in name order.
function device_entry(name) {
    let dev = devices.get(name);
    if (dev) return dev;
    const card = document.getElementById('device-card').content.firstElementChild.cloneNode(true);
    card.dataset.device = name;
    card.querySelector('.name').textContent = name;
    dev = {
        name,
        card,
        values: [...card.querySelectorAll('.value')],
        units: [...card.querySelectorAll('.unit')],
        labels: [...card.querySelectorAll('.label')],
        sensor_names: [null, null],
        // Each sensor's limits, {low, high} with null for an open end, or null: none.
        limits: [null, null],
        limit_els: [...card.querySelectorAll('.limit')],
        table: card.querySelector('details'),
        csv: card.querySelector('a.csv'),
        state_el: card.querySelector('.state'),
        age_el: card.querySelector('.age'),
        chart: null,
        state: 'waiting',
        period_s: null,
        last_time: null,
        // A run boundary (the run ended) seen live: the next live point starts a new line.
        break_next: false,
        // The full load whose window this device has fetched, or is fetching.
        loaded_for: 0,
        // The state last shown, to announce a change.
        shown: null,
        run_start: null,
    };
    const main = document.getElementById('devices');
    const after = [...devices.keys()].filter((other) => other > name).sort()[0];
    main.insertBefore(card, after === undefined ? null : devices.get(after).card);
    devices.set(name, dev);
    document.getElementById('empty').hidden = true;
    const canvas = card.querySelector('canvas');
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label',
        `Chart of both sensors of ${name} over the chosen window; its readings are in the table below`);
    card.querySelector('caption').textContent = `Readings of ${name} in the chosen window`;
    card.querySelector('.time-head').textContent = `Time (${zone_text()})`;
    dev.chart = make_chart(canvas);
    dev.table.addEventListener('toggle', () => show_table(dev));
    show_sensor_names(dev);
    set_window_range(dev);
    return dev;
}

function show_sensor_names(dev) {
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
    if (!dev.table.open) return;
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

function shown_state(dev) {
    // Cut off from the exporter, the page knows nothing new of the device: it shows the
    // state it was last told, never a silence that is only the connection's.
    // Otherwise the exporter's state, which it sends as it changes (stale included).
    if (link_state === 'lost') return dev.shown !== null ? dev.shown : dev.state;
    return dev.state;
}

function show_age(dev) {
    const state = shown_state(dev);
    dev.state_el.dataset.state = state;
    dev.state_el.textContent = state_texts[state] || state;
    if (dev.shown !== null && dev.shown !== state) {
        announce(`${dev.name}: ${state_texts[state] || state}`);
    }
    dev.shown = state;
    dev.age_el.textContent = dev.last_time === null ? '' :
        `· newest reading ${age_text(Date.now() / 1000 - dev.last_time)}`;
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
        dev.chart.$limits = dev.limits;
        dev.chart.update();
    }
    if (obj.last && typeof obj.last.time === 'number' && Array.isArray(obj.last.values)) {
        show_values(dev, obj.last.time, obj.last.values);
    } else {
        show_age(dev);
    }
}

function set_window_range(dev) {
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

// The period used to find gaps in live readings: the server's estimate, else the median of the
// newest intervals between points of the chart.
function gap_limit_ms(dev, data) {
    if (dev.period_s) return gap_periods * dev.period_s * 1000;
    const steps = [];
    for (let i = data.length - 1; i > 0 && steps.length < 9; --i) {
        if (data[i].y !== null && data[i - 1].y !== null) steps.push(data[i].x - data[i - 1].x);
    }
    if (steps.length < 3) return Infinity;
    steps.sort((a, b) => a - b);
    return gap_periods * steps[steps.length >> 1];
}

// A live reading: the chart's lines go on, broken where the reading comes after a silence, a
// run boundary, or a sensor without a value.
function append_reading(dev, time, values) {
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
            (break_here || x - last.x > gap_limit_ms(dev, data))) {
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
    if (generation !== load_generation) return;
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

// Devices, their newest readings and the window of each, from the start.
async function load_all() {
    const generation = ++load_generation;
    try {
        const reply = await fetch('/api/v1/devices', { cache: 'no-store' });
        if (!reply.ok) throw new Error(`devices: HTTP ${reply.status}`);
        const body = await reply.json();
        if (generation !== load_generation) return;
        const list = Array.isArray(body.devices) ? body.devices : [];
        if (typeof body.host === 'string') show_host(body.host);
        list.forEach(take_device);
        let refetch = false;
        if (!window_chosen) {
            window_chosen = true;
            refetch = fitting_window() !== window_name;
            window_name = fitting_window();
            show_window();
            devices.forEach(set_window_range);
        }
        if (!devices.size) document.getElementById('empty').hidden = false;
        // A device whose window a live event already fetched for this load is not fetched twice.
        const fetching = list.map((obj) => devices.get(obj.name))
            .filter((dev) => refetch || dev.loaded_for !== generation);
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
    if (dev.loaded_for === 0) {
        load_readings(dev, load_generation).catch(lost);
    }
    return dev;
}

function open_events() {
    events = new EventSource('/events');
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
    history.replaceState(null, '', `?window=${window_name}`);
    show_window();
    const generation = ++load_generation;
    devices.forEach((dev) => {
        dev.chart.data.datasets.forEach((set) => { set.data = []; });
        set_window_range(dev);
        dev.chart.update('none');
        load_readings(dev, generation).catch(lost);
    });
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
    window_chosen = new URLSearchParams(location.search).has('window');
    show_window();
    document.getElementById('windows').addEventListener('click', choose_window);
    open_events();
    load_all();
    // The ages count on between readings; the charts' windows move with the clock.
    setInterval(() => devices.forEach(show_age), 1000);
    setInterval(() => devices.forEach((dev) => {
        set_window_range(dev);
        dev.chart.update('none');
    }), 30000);
}

start();

// The live page beyond a few devices: one row per device instead of a card, those needing
// attention first (or by name), filtered by a part of the name or by a state picked from the
// summary line; a row's chart, table and CSV open below it from its name, or by themselves for
// a few rows that stay in view. The summary line counts the states, in the cards too.

import { devices, page, rows_step, update_url } from './page.js';
import { no_reading, sensor_name, value_text } from './words.js';
import { outside, sensor_colours } from './plot.js';
import { attach_card, detach_card, place_card, show_age, shown_state } from './cards.js';
import { load_readings, lost } from './api.js';

// A row that stays in view this long opens its chart, table and CSV by itself, at most
// auto_open_max rows at once (so that the first view asks for a few charts, not a screenful);
// one that leaves the view closes again, unless it was opened by a click.
const auto_open_after_ms = 1500;
const auto_open_max = 3;

// The sparkline of a row: its size in pixels.
const spark_w = 120;
const spark_h = 24;
const svg_ns = 'http://www.w3.org/2000/svg';

// The summary line's states, in its order; "waiting" only when some device waits.
const summary_states = [['running', 'running'], ['stale', 'stalled'], ['stopped', 'stopped'],
    ['ended', 'ended'], ['waiting', 'waiting']];

let arrange_due = false;
let summary_due = false;
// The rows in view (their devices), and those of them opened by themselves.
let row_watch = null;
const rows_in_view = new Set();
const auto_opened = new Set();

export function set_view(which) {
    page.view = which;
    document.getElementById('list').hidden = page.view !== 'list';
    document.getElementById('controls').hidden = false;
    document.querySelectorAll('#controls .order').forEach((e) => { e.hidden = page.view !== 'list'; });
    document.body.dataset.view = page.view;
    if (page.view === 'cards') devices.forEach(place_card);
}

function matches(dev) {
    if (page.state_filter && shown_state(dev) !== page.state_filter) return false;
    return !page.name_filter || dev.name.toLowerCase().includes(page.name_filter.toLowerCase());
}

function compare(a, b) {
    if (page.order === 'attention' && a.rank !== b.rank) return a.rank - b.rank;
    if (a.name === b.name) return 0;
    return a.name < b.name ? -1 : 1;
}

export function schedule_arrange() {
    if (arrange_due || page.view === 'pending') return;
    arrange_due = true;
    setTimeout(arrange, 250);
}

// The cards that pass the filter; or the list's rows in their order, the first rows_max.
export function arrange() {
    arrange_due = false;
    if (page.view === 'cards') {
        devices.forEach((dev) => { if (dev.card) dev.card.hidden = !matches(dev); });
        return;
    }
    if (page.view !== 'list') return;
    const picked = [...devices.values()].filter(matches).sort(compare);
    const rows = [];
    picked.slice(0, page.rows_max).forEach((dev) => {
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
    more.hidden = picked.length <= page.rows_max;
    const count = (n) => n.toLocaleString();
    let note = `${count(devices.size)} devices, shown as a list` +
        (page.order === 'attention' ? ', those needing attention first.' : ', by name.');
    if (picked.length < devices.size) note += ` ${count(picked.length)} match the filter.`;
    if (picked.length > page.rows_max) note += ` The first ${count(page.rows_max)} are shown.`;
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
export function show_row(dev) {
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
export function draw_spark(dev) {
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
    load_readings(dev, page.load_generation).catch(lost);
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

export function schedule_summary() {
    if (summary_due) return;
    summary_due = true;
    setTimeout(show_summary, 250);
}

// "lab-pc: 998 running · 1 stalled · 0 stopped · 1 ended": one sentence for a screen reader
// (the dots are commas to it), each count a link that shows only its devices.
export function show_summary() {
    summary_due = false;
    if (page.view === 'pending') return;
    const counts = {};
    summary_states.forEach(([state]) => { counts[state] = 0; });
    devices.forEach((dev) => {
        const state = shown_state(dev);
        if (state in counts) counts[state] += 1;
    });
    const line = document.getElementById('summary');
    const parts = [];
    if (page.host_name) parts.push(document.createTextNode(`${page.host_name}: `));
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
        if (page.state_filter === state) a.setAttribute('aria-current', 'true');
        parts.push(a);
    });
    if (page.state_filter) {
        const all = document.createElement('a');
        all.href = '?';
        all.dataset.state = '';
        all.textContent = 'all devices';
        const sep = document.createTextNode('; show ');
        parts.push(sep, all);
    }
    parts.push(document.createTextNode('.'));
    // The same sentence again is not put in anew: a screen reader would say it again.
    const said = parts.map((p) => p.textContent).join('') + page.state_filter;
    if (line.dataset.said === said && !line.hidden) return;
    line.dataset.said = said;
    line.replaceChildren(...parts);
    line.hidden = false;
}

// A count of the summary clicked: only the devices of that state (the same again: all).
export function choose_state(event) {
    const a = event.target.closest('a[data-state]');
    if (!a) return;
    event.preventDefault();
    page.state_filter = a.dataset.state === page.state_filter ? '' : a.dataset.state;
    page.rows_max = rows_step;
    update_url();
    arrange();
    show_summary();
}

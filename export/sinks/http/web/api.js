// The live page's talk with the exporter: the JSON API (/api/v1/summary for the states and a
// small picture of each device's window, /api/v1/readings for a chart's readings) and the
// event stream /events, which the browser reconnects by itself after the exporter restarts
// (the page then loads everything again, since readings may have come while it was away).
// A request that fails shows the connection as lost.

import { default_window, devices, page, show_host, show_window, windows } from './page.js';
import { announce } from './words.js';
import {
    append_reading, device_entry, set_window_range, show_age, show_table, show_values, take_device,
} from './cards.js';
import { arrange, set_view, show_summary } from './fleet.js';

// Beyond this many devices the page is a list of rows, not cards.
const list_above = 12;

// An event stream that the server refused (not merely lost: a 503 when it has as many clients
// as it takes, with its Retry-After of 10 s) is opened anew after this pause.
const reopen_ms = 10000;

// Whether the readings are current: false from a lost connection until everything is loaded
// again, since until then a silence may be the connection's, not the logger's.
let current = false;
let events = null;
let events_were_open = false;

// A request that failed: the connection is taken as lost, and the page says so first.
export function lost(err) {
    show_link('lost', `connection lost: ${err.message}`);
}

function show_link(what, text) {
    const link = document.getElementById('link');
    const was = page.link_state;
    page.link_state = what;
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

// The smallest window that holds the current run of every device (the largest one when a run
// is older than all).
function fitting_window() {
    const starts = [...devices.values()].map((dev) => dev.run_start).filter((t) => t !== null);
    if (!starts.length) return default_window;
    const age = Date.now() / 1000 - Math.min(...starts);
    const names = Object.keys(windows);
    return names.find((name) => windows[name] >= age) || names[names.length - 1];
}

// The window's readings of one device; points that came live meanwhile are kept.
export async function load_readings(dev, generation) {
    dev.loaded_for = generation;
    const until = Math.floor(Date.now() / 1000);
    const since = until - windows[page.window_name];
    const query = new URLSearchParams({ device: dev.name, since: String(since), until: String(until) });
    const reply = await fetch(`/api/v1/readings?${query}`, { cache: 'no-store' });
    if (!reply.ok) throw new Error(`readings of ${dev.name}: HTTP ${reply.status}`);
    const body = await reply.json();
    if (generation !== page.load_generation || !dev.chart) return;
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
export async function load_summary() {
    const reply = await fetch(`/api/v1/summary?window=${page.window_name}`, { cache: 'no-store' });
    if (!reply.ok) throw new Error(`summary: HTTP ${reply.status}`);
    const body = await reply.json();
    return Array.isArray(body.devices) ? body : { devices: [] };
}

// Devices, their newest readings and the window of each, from the start.
export async function load_all() {
    const generation = ++page.load_generation;
    try {
        let body = await load_summary();
        if (generation !== page.load_generation) return;
        if (page.view === 'pending') set_view(body.devices.length > list_above ? 'list' : 'cards');
        if (typeof body.host === 'string') show_host(body.host);
        body.devices.forEach(take_device);
        let refetch = false;
        if (!page.window_chosen) {
            page.window_chosen = true;
            refetch = fitting_window() !== page.window_name;
            page.window_name = fitting_window();
            show_window();
            devices.forEach(set_window_range);
            // The list's pictures are of the window: asked again for the one chosen.
            if (refetch && page.view === 'list') {
                body = await load_summary();
                if (generation !== page.load_generation) return;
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
        if (generation === page.load_generation) {
            current = page.link_state !== 'lost';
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
        load_readings(dev, page.load_generation).catch(lost);
    }
    return dev;
}

export function open_events() {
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

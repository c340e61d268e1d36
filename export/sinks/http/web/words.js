// The live page's words: every number in the browser's locale with one format, every time in
// the browser's zone, the states' texts, and the live region that says to a screen reader what
// changes while nobody looks.

// How long each announcement stays in the live region before the next one replaces it, so
// that a screen reader has said it; and how many may wait (beyond: one that says so).
const announce_ms = 1500;
const announce_waiting_max = 8;

export const no_reading = 'no reading';

export const state_texts = {
    running: 'running',
    ended: 'ended on a communication error',
    stopped: 'stopped',
    stale: 'stalled: no reading for three periods',
    waiting: 'waiting for a first reading',
};

const announce_waiting = [];
let announce_timer = null;

export const time_format =
    new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
export const day_format = new Intl.DateTimeFormat(undefined, { weekday: 'short', day: 'numeric' });
export const date_format = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short' });
export const full_format =
    new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
// One number format for the cards, the axis, the tooltips and the tables: the log's four
// decimals, in the browser's locale (21.2500, 21,2500); the axis drops trailing zeros.
const value_format = new Intl.NumberFormat(undefined, {
    minimumFractionDigits: 4, maximumFractionDigits: 4, useGrouping: false,
});
export const tick_format =
    new Intl.NumberFormat(undefined, { maximumFractionDigits: 4, useGrouping: false });

export function value_text(v) {
    return v === null || v === undefined ? no_reading : value_format.format(v);
}

// "Asia/Kolkata, UTC+05:30": the browser's zone and its offset now.
export function zone_text() {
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
export function announce(text, urgent = false) {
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

export function sensor_name(dev, i) {
    return dev.sensor_names[i] || `Sensor ${i}`;
}

// "3 s", "4 min 10 s", "2 h 5 min", "3 d 4 h" ago.
export function age_text(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 60) return `${s} s ago`;
    if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s ago`;
    if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min ago`;
    return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h ago`;
}

// The charts of the live page, drawn by Chart.js (Debian's libjs-chart.js, loaded before the
// page's modules): the ticks at round local times of the window, a gap in the data a gap in the
// line, each sensor's limits as a band behind it and a reading outside them as a dot of the
// alert colour. Without Chart.js, a stand-in holds the data so that the cards and tables work.

import { page } from './page.js';
import {
    date_format, day_format, full_format, no_reading, tick_format, time_format, value_text,
    zone_text,
} from './words.js';

// Ticks of the time axis for each window: the step, and whether it counts whole local days.
const tick_steps = {
    '1h': { step_ms: 10 * 60e3, days: false },
    '24h': { step_ms: 3 * 3600e3, days: false },
    '7d': { step_ms: 86400e3, days: true },
    '30d': { step_ms: 5 * 86400e3, days: true },
};

export const sensor_colours = ['#d9480f', '#1971c2'];
// The band of a sensor's limits (--limit), behind its line, and the mark of a reading outside.
const band_colours = ['rgba(217, 72, 15, 0.10)', 'rgba(25, 113, 194, 0.10)'];
const outside_colour = '#c92a2a';
// Sensor 1's line is dashed, so that the two lines differ by more than their colour.
const sensor_dashes = [[], [6, 3]];

const have_chart = typeof Chart === 'function';

// Tick values at round local times (the browser's own zone) from min to max.
function local_ticks(min_ms, max_ms) {
    const { step_ms, days } = tick_steps[page.window_name];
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
    if (tick_steps[page.window_name].days) return date_format.format(d);
    if (d.getHours() === 0 && d.getMinutes() === 0 && page.window_name !== '1h') {
        return day_format.format(d);
    }
    return time_format.format(d);
}

// Whether value v lies outside the limits l ({low, high}, either null for an open end).
export function outside(l, v) {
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

export function make_chart(canvas) {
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

// Chart.js's texts and grid lines in the page's own colours (light or dark).
export function chart_colours() {
    if (!have_chart) {
        document.getElementById('no-chart').hidden = false;
        return;
    }
    const style = getComputedStyle(document.documentElement);
    Chart.defaults.color = style.getPropertyValue('--muted').trim() || Chart.defaults.color;
    Chart.defaults.borderColor = style.getPropertyValue('--line').trim() || Chart.defaults.borderColor;
}

// Charts on a canvas, drawn by the vendored charting library: bar and line charts with titled,
// formatted axes and the thresholds as horizontal lines, in the current theme's colours; bars
// past their threshold in a colour and stripes of their own, several lines with a legend.

import "chart.js";
import { currentTheme, themeColors } from "./theme.js";

// The library's single-file build defines its class on the global object.
const { Chart } = globalThis;

const FONT = { family: 'system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", "Liberation Sans", sans-serif', size: 12 };

// Fills the canvas with the card's colour first, so that an exported image is not transparent.
const backgroundPlugin = {
  id: "cardBackground",
  beforeDraw(chart, _args, options) {
    const { ctx, width, height } = chart;
    ctx.save();
    ctx.fillStyle = options.color;
    ctx.fillRect(0, 0, width, height);
    ctx.restore();
  },
};

// Room above the plot area for the thresholds' labels, so that no label covers a bar.
const LABEL_ROW = FONT.size + 10;
const SWATCH = 14;

// Draws each threshold as a solid line across the plot area, above the data; its label goes
// in the row above the plot area, right-aligned after a swatch of the line, labels side by
// side from the right. The labels' boxes are kept on the chart (thresholdLabels) for whoever
// needs to know where they went.
const thresholdPlugin = {
  id: "thresholds",
  afterDatasetsDraw(chart, _args, options) {
    const scale = chart.scales.y;
    const { left, right, top, bottom } = chart.chartArea;
    const { ctx } = chart;
    ctx.save();
    ctx.strokeStyle = options.color;
    ctx.lineWidth = 2;
    for (const line of options.lines ?? []) {
      const y = Math.round(scale.getPixelForValue(line.value));
      if (y < top - 1 || y > bottom + 1) continue;
      ctx.beginPath();
      ctx.moveTo(left, y);
      ctx.lineTo(right, y);
      ctx.stroke();
    }
    ctx.restore();
  },
  afterDraw(chart, _args, options) {
    const { ctx } = chart;
    const boxes = [];
    ctx.save();
    ctx.font = `600 ${FONT.size}px ${FONT.family}`;
    ctx.textBaseline = "middle";
    ctx.textAlign = "left";
    const middle = chart.chartArea.top - LABEL_ROW / 2 - 2;
    let end = chart.chartArea.right;
    for (const line of options.lines ?? []) {
      const width = SWATCH + 4 + ctx.measureText(line.label).width;
      const start = end - width;
      ctx.strokeStyle = options.color;
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(start, middle);
      ctx.lineTo(start + SWATCH, middle);
      ctx.stroke();
      ctx.fillStyle = options.color;
      ctx.fillText(line.label, start + SWATCH + 4, middle);
      boxes.push({ label: line.label, left: start, right: end, top: middle - FONT.size / 2 - 1, bottom: middle + FONT.size / 2 + 1 });
      end = start - 12;
    }
    ctx.restore();
    chart.thresholdLabels = boxes;
  },
};

// Stripes over the bars past their threshold, so that they stand out without their colour.
const overPlugin = {
  id: "overMarks",
  afterDatasetsDraw(chart, _args, options) {
    const over = options.over ?? [];
    if (!over.some(Boolean)) return;
    const { ctx } = chart;
    for (const [index, bar] of chart.getDatasetMeta(0).data.entries()) {
      if (!over[index]) continue;
      const [x0, x1] = [bar.x - bar.width / 2, bar.x + bar.width / 2];
      const [y0, y1] = [Math.min(bar.y, bar.base), Math.max(bar.y, bar.base)];
      ctx.save();
      ctx.beginPath();
      ctx.rect(x0, y0, x1 - x0, y1 - y0);
      ctx.clip();
      ctx.strokeStyle = options.color;
      ctx.globalAlpha = 0.5;
      ctx.lineWidth = 2;
      ctx.beginPath();
      for (let d = -(y1 - y0); d < x1 - x0; d += 7) {
        ctx.moveTo(x0 + d, y1);
        ctx.lineTo(x0 + d + (y1 - y0), y0);
      }
      ctx.stroke();
      ctx.restore();
    }
  },
};

// The series' colours and point shapes, one per series in turn: the shape tells them apart
// where the colours do not.
const SERIES_COLOURS = ["--chart-series", "--chart-series-2", "--chart-series-3", "--chart-series-4", "--chart-series-5"];
const POINT_STYLES = ["circle", "rect", "triangle", "rectRot", "star"];

function chartColours() {
  const style = getComputedStyle(document.documentElement);
  const read = (name) => style.getPropertyValue(name).trim();
  return { ...themeColors(), over: read("--chart-over"), palette: SERIES_COLOURS.map(read) };
}

function axisTitle(text, colors) {
  return { display: Boolean(text), text: text ?? "", color: colors.muted, font: FONT };
}

// spec: kind ("bar" or "line"); for bars labels, values and over (true for a bar past its
// threshold); for lines points ({x, y}) and pointColors ("ok" or "bad" per point), or series
// [{label, points, pointColors}] for several lines with a legend; yTitle, xTitle; yMin/yMax
// (percentages: 0 and 100); formatY(value) and formatX(value) for the ticks; thresholds
// [{value, label}]; describePoint(index, series) for the tooltip.
function configure(spec, colors) {
  const thresholds = spec.thresholds ?? [];
  const maxThreshold = Math.max(0, ...thresholds.map((line) => line.value));
  const y = {
    min: spec.yMin ?? (spec.kind === "bar" ? 0 : undefined),
    max: spec.yMax,
    suggestedMax: spec.yMax === undefined && maxThreshold > 0 ? maxThreshold * 1.15 : undefined,
    ticks: { color: colors.muted, font: FONT, callback: (value) => spec.formatY(value) },
    grid: { color: colors.grid },
    border: { color: colors.grid },
    title: axisTitle(spec.yTitle, colors),
  };
  const x =
    spec.kind === "bar"
      ? { ticks: { color: colors.muted, font: FONT }, grid: { display: false }, border: { color: colors.grid }, title: axisTitle(spec.xTitle, colors) }
      : {
          type: "linear",
          min: spec.xMin,
          max: spec.xMax,
          ticks: { color: colors.muted, font: FONT, maxTicksLimit: 6, callback: (value) => spec.formatX(value) },
          grid: { color: colors.grid },
          border: { color: colors.grid },
          title: axisTitle(spec.xTitle, colors),
        };
  const datasets = spec.kind === "bar" ? [barDataset(spec, colors)] : lineSeries(spec).map((series, index) => lineDataset(spec, series, index, colors));
  return {
    type: spec.kind,
    data: { labels: spec.labels, datasets },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      parsing: spec.kind === "bar",
      layout: { padding: { top: thresholds.length ? LABEL_ROW : 0 } },
      scales: { x, y },
      plugins: {
        legend: {
          display: Boolean(spec.series),
          position: "bottom",
          labels: { color: colors.ink, font: FONT, usePointStyle: true, boxHeight: 8, generateLabels: legendItems },
        },
        tooltip: {
          callbacks: {
            label: (item) => spec.describePoint?.(item.dataIndex, item.datasetIndex) ?? spec.formatY(item.parsed.y),
            title: (items) => (spec.kind === "bar" ? items[0]?.label : spec.formatX(items[0]?.parsed.x)),
          },
        },
        cardBackground: { color: colors.card },
        thresholds: { lines: thresholds, color: colors.threshold },
        overMarks: { over: spec.over ?? [], color: colors.card },
      },
    },
    plugins: [backgroundPlugin, overPlugin, thresholdPlugin],
  };
}

// The legend in each line's own colour and shape, whatever its first point's outcome.
function legendItems(chart) {
  return chart.data.datasets.map((dataset, index) => ({
    text: dataset.label,
    datasetIndex: index,
    fillStyle: dataset.borderColor,
    strokeStyle: dataset.borderColor,
    pointStyle: dataset.pointStyle,
    fontColor: chart.options.plugins.legend.labels.color,
    lineWidth: 1,
    hidden: !chart.isDatasetVisible(index),
  }));
}

function barDataset(spec, colors) {
  const colour = (index) => (spec.over?.[index] ? colors.over : colors.series);
  return { data: spec.values, backgroundColor: spec.values.map((_, index) => colour(index)), borderRadius: 4, maxBarThickness: 56 };
}

// One line, or the several lines the chart's description names.
function lineSeries(spec) {
  return spec.series ?? [{ label: "", points: spec.points, pointColors: spec.pointColors }];
}

function lineDataset(spec, series, index, colors) {
  const colour = colors.palette[index % colors.palette.length] || colors.series;
  const many = series.points.length > 40;
  return {
    label: series.label,
    data: series.points,
    borderColor: colour,
    backgroundColor: spec.fill ? colors.seriesFill : colour,
    pointBackgroundColor: series.pointColors?.map((kind) => (kind === "bad" ? colors.bad : colour)) ?? colour,
    pointBorderColor: colour,
    pointStyle: POINT_STYLES[index % POINT_STYLES.length],
    pointRadius: many ? 0 : spec.series ? 4 : 3,
    fill: spec.fill ?? false,
    tension: 0,
  };
}

// One chart on one canvas. draw() replaces what it shows; a theme change draws it again.
export class ChartView {
  constructor(canvas) {
    this.canvas = canvas;
    this.chart = null;
    this.spec = null;
    this.onTheme = () => this.redraw();
    document.addEventListener("themechange", this.onTheme);
  }

  draw(spec) {
    this.spec = spec;
    this.redraw();
  }

  redraw() {
    if (!this.spec) return;
    this.chart?.destroy();
    this.chart = new Chart(this.canvas, configure(this.spec, chartColours()));
    this.canvas.dataset.theme = currentTheme();
  }

  // Draws again after the chart's points changed in place.
  update() {
    this.chart?.update("none");
  }

  toPng() {
    return this.chart ? this.chart.toBase64Image("image/png", 1) : null;
  }

  destroy() {
    document.removeEventListener("themechange", this.onTheme);
    this.chart?.destroy();
    this.chart = null;
  }
}

// Charts on a canvas, drawn by the vendored charting library: bar and line charts with titled,
// formatted axes and the thresholds as horizontal lines, in the current theme's colours.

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

// Draws each threshold as a solid line across the plot area, above the data, with its label.
const thresholdPlugin = {
  id: "thresholds",
  afterDatasetsDraw(chart, _args, options) {
    const scale = chart.scales.y;
    const { left, right, top, bottom } = chart.chartArea;
    const { ctx } = chart;
    ctx.save();
    for (const line of options.lines ?? []) {
      const y = Math.round(scale.getPixelForValue(line.value));
      if (y < top - 1 || y > bottom + 1) continue;
      ctx.strokeStyle = options.color;
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(left, y);
      ctx.lineTo(right, y);
      ctx.stroke();
      // The label on a patch of the card's colour, readable over a bar.
      ctx.font = `600 ${FONT.size}px ${FONT.family}`;
      ctx.textAlign = "right";
      ctx.textBaseline = "bottom";
      const width = ctx.measureText(line.label).width;
      ctx.fillStyle = options.background;
      ctx.fillRect(right - width - 8, y - FONT.size - 6, width + 8, FONT.size + 4);
      ctx.fillStyle = options.color;
      ctx.fillText(line.label, right - 4, y - 3);
    }
    ctx.restore();
  },
};

function axisTitle(text, colors) {
  return { display: Boolean(text), text: text ?? "", color: colors.muted, font: FONT };
}

// spec: kind ("bar" or "line"); for bars labels and values, for lines points ({x, y});
// yTitle, xTitle; yMin/yMax (percentages: 0 and 100); formatY(value) and formatX(value) for
// the ticks; thresholds [{value, label}]; describePoint(index) for the tooltip.
function configure(spec, colors) {
  const maxThreshold = Math.max(0, ...(spec.thresholds ?? []).map((line) => line.value));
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
  const dataset =
    spec.kind === "bar"
      ? { data: spec.values, backgroundColor: colors.series, borderRadius: 4, maxBarThickness: 56 }
      : {
          data: spec.points,
          borderColor: colors.series,
          backgroundColor: colors.seriesFill,
          pointBackgroundColor: spec.pointColors?.map((kind) => (kind === "bad" ? colors.bad : colors.series)) ?? colors.series,
          pointRadius: spec.points.length > 40 ? 0 : 3,
          fill: spec.fill ?? false,
          tension: 0,
        };
  return {
    type: spec.kind,
    data: { labels: spec.labels, datasets: [dataset] },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      parsing: spec.kind === "bar",
      scales: { x, y },
      plugins: {
        legend: { display: false },
        tooltip: {
          callbacks: {
            label: (item) => spec.describePoint?.(item.dataIndex) ?? spec.formatY(item.parsed.y),
            title: (items) => (spec.kind === "bar" ? items[0]?.label : spec.formatX(items[0]?.parsed.x)),
          },
        },
        cardBackground: { color: colors.card },
        thresholds: { lines: spec.thresholds ?? [], color: colors.threshold, background: colors.card },
      },
    },
    plugins: [backgroundPlugin, thresholdPlugin],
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
    this.chart = new Chart(this.canvas, configure(this.spec, themeColors()));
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

// Pass/fail per day as stacked SVG bars. The drawing has a title and a
// description; the caller shows the same numbers as a table beside it.
import { svg, type SVGTemplateResult } from 'lit';

export interface DayCount {
  day: string; // YYYY-MM-DD (UTC)
  pass: number;
  fail: number;
}

export interface ChartText {
  title: string;
  desc: string;
  pass: string;
  fail: string;
  // Label of one bar for assistive technology and the tooltip.
  bar: (d: DayCount) => string;
  dayLabel: (day: string) => string;
}

const W = 640;
const H = 250;
const padL = 44;
const padR = 8;
const padT = 12;
const padB = 42;

// A round upper bound of the axis (1, 2, 5 × 10^n) and its four steps.
export function axisMax(max: number): number {
  if (max <= 4) return 4;
  const exp = 10 ** Math.floor(Math.log10(max));
  for (const m of [1, 2, 2.5, 5, 10]) {
    const top = m * exp;
    if (top >= max && Number.isInteger(top / 4)) return top;
  }
  return Math.ceil(max / 4) * 4;
}

// Days from first to last with no gaps: a day without reports shows as 0.
export function fillDays(days: DayCount[]): DayCount[] {
  if (!days.length) return [];
  const sorted = [...days].sort((a, b) => a.day.localeCompare(b.day));
  const byDay = new Map(sorted.map((d) => [d.day, d]));
  const out: DayCount[] = [];
  const first = Date.parse(`${sorted[0].day}T00:00:00Z`);
  const last = Date.parse(`${sorted[sorted.length - 1].day}T00:00:00Z`);
  // A very long range keeps its days as given rather than thousands of bars.
  if ((last - first) / 86400000 > 120) return sorted;
  for (let t = first; t <= last; t += 86400000) {
    const day = new Date(t).toISOString().slice(0, 10);
    out.push(byDay.get(day) ?? { day, pass: 0, fail: 0 });
  }
  return out;
}

export function passFailChart(id: string, days: DayCount[], text: ChartText): SVGTemplateResult {
  const data = fillDays(days);
  const top = axisMax(Math.max(0, ...data.map((d) => d.pass + d.fail)));
  const innerW = W - padL - padR;
  const innerH = H - padT - padB;
  const slot = innerW / Math.max(1, data.length);
  const barW = Math.max(2, Math.min(40, slot * 0.7));
  const y = (v: number) => padT + innerH - (v / top) * innerH;
  const ticks = [0, 1, 2, 3, 4].map((i) => (top / 4) * i);
  // At most ~8 day labels under the axis.
  const every = Math.max(1, Math.ceil(data.length / 8));
  return svg`<svg class="ops-chart" viewBox="0 0 ${W} ${H}" role="img" aria-labelledby="${id}-t ${id}-d" preserveAspectRatio="xMidYMid meet">
    <title id="${id}-t">${text.title}</title>
    <desc id="${id}-d">${text.desc}</desc>
    ${ticks.map(
      (v) => svg`<line class="ops-chart-grid" x1=${padL} x2=${W - padR} y1=${y(v)} y2=${y(v)}></line>
        <text class="ops-chart-axis" x=${padL - 6} y=${y(v) + 4} text-anchor="end">${v}</text>`,
    )}
    ${data.map((d, i) => {
      const x = padL + slot * i + (slot - barW) / 2;
      const hp = y(0) - y(d.pass);
      const hf = y(0) - y(d.fail);
      return svg`<g class="ops-chart-day">
        <title>${text.bar(d)}</title>
        <rect class="ops-chart-pass" x=${x} width=${barW} y=${y(d.pass)} height=${hp}></rect>
        <rect class="ops-chart-fail" x=${x} width=${barW} y=${y(d.pass) - hf} height=${hf}></rect>
        ${i % every === 0
          ? svg`<text class="ops-chart-axis" x=${x + barW / 2} y=${H - padB + 16} text-anchor="middle">${text.dayLabel(d.day)}</text>`
          : null}
      </g>`;
    })}
    <line class="ops-chart-base" x1=${padL} x2=${W - padR} y1=${y(0)} y2=${y(0)}></line>
    <g class="ops-chart-legend" aria-hidden="true">
      <rect class="ops-chart-pass" x=${padL} y=${H - 12} width="10" height="10"></rect>
      <text class="ops-chart-axis" x=${padL + 14} y=${H - 3}>${text.pass}</text>
      <rect class="ops-chart-fail" x=${padL + 90} y=${H - 12} width="10" height="10"></rect>
      <text class="ops-chart-axis" x=${padL + 104} y=${H - 3}>${text.fail}</text>
    </g>
  </svg>`;
}

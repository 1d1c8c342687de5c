// How items read on the page: message text with its line breaks, code and
// http(s) links (nothing else is interpreted), times for people, day
// headings, and runs of notifications from the same tool and topic.

// The nodes for a message: ```fenced``` blocks as code blocks, `inline`
// code, http(s) URLs as links that open apart from the app; every other
// character stays text (line breaks are kept by the stylesheet).
export function richText(text) {
  const out = [];
  const parts = String(text || '').split(/```/);
  parts.forEach((part, i) => {
    // Odd parts sit between fences; an unclosed fence stays text.
    if (i % 2 === 1 && i < parts.length - 1) {
      const code = document.createElement('code');
      code.textContent = part.replace(/^[^\n`]*\n/, (first) => (/^\w*\n$/.test(first) ? '' : first)).replace(/\n$/, '');
      const pre = document.createElement('pre');
      pre.append(code);
      out.push(pre);
    } else {
      out.push(...inline(i % 2 === 1 ? '```' + part : part));
    }
  });
  return out;
}

// `code` spans and links within one stretch of text.
function inline(text) {
  const out = [];
  text.split(/(`[^`\n]+`)/).forEach((piece, i) => {
    if (i % 2 === 1) {
      const code = document.createElement('code');
      code.textContent = piece.slice(1, -1);
      out.push(code);
    } else {
      out.push(...links(piece));
    }
  });
  return out;
}

const urlPattern = /\bhttps?:\/\/[^\s<>"'`]+/gi;

// Text with its http(s) URLs made into links; a trailing full stop,
// comma or closing bracket without its opening one stays text.
function links(text) {
  const out = [];
  let at = 0;
  for (const m of text.matchAll(urlPattern)) {
    let raw = m[0];
    for (;;) {
      const last = raw[raw.length - 1];
      if (/[.,;:!?'"]/.test(last)) raw = raw.slice(0, -1);
      else if (last === ')' && !raw.includes('(')) raw = raw.slice(0, -1);
      else if (last === ']' && !raw.includes('[')) raw = raw.slice(0, -1);
      else break;
    }
    let url;
    try {
      url = new URL(raw);
    } catch {
      continue;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') continue;
    if (m.index > at) out.push(document.createTextNode(text.slice(at, m.index)));
    const a = document.createElement('a');
    a.href = url.href;
    a.rel = 'noopener';
    a.target = '_blank';
    a.textContent = raw;
    out.push(a);
    at = m.index + raw.length;
  }
  if (at < text.length) out.push(document.createTextNode(text.slice(at)));
  return out;
}

// "5 min", "2 h": rough, for people.
function span(ms) {
  const s = Math.round(Math.abs(ms) / 1000);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  if (s < 86400) return `${Math.round(s / 3600)} h`;
  return `${Math.round(s / 86400)} d`;
}

export const ago = (iso, now = Date.now()) => {
  const ms = now - Date.parse(iso);
  return ms < 45000 ? 'just now' : `${span(ms)} ago`;
};

export const timeLeft = (iso, now = Date.now()) => {
  const ms = Date.parse(iso) - now;
  return ms > 0 ? `${span(ms)} left` : 'Expired';
};

// The exact local date and time, to the second.
export const exactTime = (iso) => new Date(Date.parse(iso)).toLocaleString(undefined, {
  weekday: 'short', day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit',
});

function dayStart(t) {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// The heading of the day an item came: "Today", "Yesterday", or the date.
export function dayHeading(iso, now = Date.now()) {
  const day = dayStart(Date.parse(iso));
  const today = dayStart(now);
  if (day >= today) return 'Today';
  if (day >= dayStart(today - 12 * 3600 * 1000)) return 'Yesterday';
  return new Date(day).toLocaleDateString(undefined, { weekday: 'long', day: 'numeric', month: 'long' });
}

// Items (newest first) cut into days: [{day, items}] in the same order.
export function byDay(items, now = Date.now()) {
  const days = [];
  for (const it of items) {
    const day = dayHeading(it.createdAt, now);
    if (!days.length || days[days.length - 1].day !== day) days.push({ day, items: [] });
    days[days.length - 1].items.push(it);
  }
  return days;
}

// Consecutive notifications of the same tool and topic as one run each:
// an array of arrays, in the same order.
export function runs(notes) {
  const out = [];
  for (const n of notes) {
    const last = out[out.length - 1];
    if (last && (last[0].tool || '') === (n.tool || '') && (last[0].topic || '') === (n.topic || '')) last.push(n);
    else out.push([n]);
  }
  return out;
}

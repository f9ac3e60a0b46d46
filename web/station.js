// The station's page: the state comes from /api/events (Server-Sent Events)
// and is drawn whole each time; nothing here changes the station.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function seconds(s) {
    return (typeof s === 'number' ? s.toFixed(1) : '0.0') + ' s';
  }

  // The class of a result word: "no access" -> "no-access".
  function resultClass(result) {
    return String(result || 'waiting').replace(/[^a-z]+/g, '-');
  }

  function tile(unit, slot, alarm) {
    const t = el('div', 'tile ' + (unit ? resultClass(unit.result) : 'empty-slot'));
    if (alarm) t.classList.add('alarmed');
    t.dataset.slot = slot ? String(slot) : '';
    t.dataset.serial = unit ? unit.serial : '';
    t.dataset.result = unit ? unit.result : 'empty';
    const head = el('div', 'head');
    head.append(el('span', 'serial', unit ? unit.serial : '—'));
    if (slot) head.append(el('span', 'slot', 'slot ' + slot));
    t.append(head);
    t.append(el('div', 'result', unit ? unit.result : 'empty'));
    t.append(el('div', 'step', unit ? unit.step + (unit.attempts > 1 ? ' (attempt ' + unit.attempts + ')' : '') : ''));
    const bar = el('div', 'bar');
    const fill = el('div');
    fill.style.width = (unit ? Math.max(0, Math.min(100, unit.progress)) : 0) + '%';
    bar.append(fill);
    t.append(bar);
    t.append(el('div', 'duration', unit ? seconds(unit.duration_s) + (unit.location ? ' · ' + unit.location : '') : ''));
    if (alarm) t.append(el('div', 'tile-alarm', alarm));
    if (unit && unit.message) t.append(el('div', 'message', unit.message));
    return t;
  }

  // A slot's unit: one being run there, else the last one listed.
  function unitOfSlot(units, slot) {
    const here = units.filter((u) => u.slot === slot);
    const busy = here.filter((u) => u.result === 'running' || u.result === 'waiting' || u.result === 'no access');
    return (busy.length ? busy : here).pop();
  }

  function drawTiles(state) {
    const tiles = $('tiles');
    const out = [];
    if (state.slots.length) {
      for (const s of state.slots) out.push(tile(unitOfSlot(state.units, s.slot), s.slot, s.alarm));
    } else {
      for (const u of state.units) out.push(tile(u, 0, null));
    }
    if (!out.length) out.push(el('p', 'empty', 'No unit yet: plug one in.'));
    tiles.replaceChildren(...out);
  }

  function drawTotals(state) {
    const t = state.totals;
    const part = (cls, n, word) => {
      const s = el('span', cls);
      s.append(el('b', '', String(n)), document.createTextNode(' ' + word));
      return s;
    };
    const parts = [part('ok', t.done, 'ok'), part('failed', t.failed, 'failed'), part('running', t.running, 'in progress')];
    if (t.released) parts.push(part('released', t.released, 'released'));
    parts.push(part('units', t.units, t.units === 1 ? 'unit' : 'units'));
    $('totals').replaceChildren(...parts);
    $('station').textContent = 'KX40 station' + (state.station ? ' ' + state.station : '') + (state.stopping ? ' (stopping)' : '');
  }

  function drawSlots(state) {
    $('alarms').replaceChildren(...state.slots.filter((s) => s.alarm).map((s) => el('div', 'alarm-banner', s.alarm)));
    const rows = state.slots.map((s) => {
      const tr = el('tr', s.alarm ? 'alarmed' : '');
      tr.append(el('td', '', String(s.slot)), el('td', '', s.location), el('td', 'num', String(s.ok)),
        el('td', 'num', String(s.failed)), el('td', 'num', s.yield === null ? '–' : (s.yield * 100).toFixed(1) + '%'),
        el('td', 'num', String(s.failures_in_row)));
      return tr;
    });
    $('slots').tBodies[0].replaceChildren(...rows);
    $('slots').hidden = !state.slots.length;
    $('no-slots').hidden = !!state.slots.length;
  }

  function drawFailures(state) {
    const items = state.failures.map((f) => {
      const li = el('li');
      const when = new Date(f.time);
      li.append(el('span', 'when', when.toLocaleTimeString() + ' '),
        el('b', '', (f.slot ? 'slot ' + f.slot + ' ' : '') + f.serial),
        document.createTextNode(' at ' + f.step + ': ' + f.message));
      return li;
    });
    $('failures').replaceChildren(...items);
    $('no-failures').hidden = items.length > 0;
  }

  const charts = {};
  function barChart(id, options) {
    if (typeof Chart === 'undefined') return null;
    if (!charts[id]) {
      Chart.defaults.color = '#c9d1d9';
      Chart.defaults.borderColor = '#2a323b';
      Chart.defaults.font.size = 14;
      charts[id] = new Chart($(id), {
        type: 'bar',
        data: { labels: [], datasets: [] },
        options: Object.assign({ animation: false, responsive: true, maintainAspectRatio: false,
          maxBarThickness: 64, plugins: { legend: { display: true } } }, options),
      });
    }
    return charts[id];
  }

  function hourLabel(iso) {
    const d = new Date(iso);
    return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  function drawCharts(state) {
    const hours = barChart('chart-hours', {
      scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } },
    });
    if (hours) {
      hours.data.labels = state.per_hour.map((h) => hourLabel(h.hour));
      hours.data.datasets = [
        { label: 'ok', data: state.per_hour.map((h) => h.ok), backgroundColor: '#1f9d55' },
        { label: 'failed', data: state.per_hour.map((h) => h.failed), backgroundColor: '#d64545' },
      ];
      hours.update('none');
    }
    const steps = barChart('chart-steps', {
      indexAxis: 'y',
      plugins: { legend: { display: false } },
      scales: { x: { beginAtZero: true, ticks: { precision: 0 } } },
    });
    if (steps) {
      steps.data.labels = state.failed_steps.map((s) => s.step);
      steps.data.datasets = [{ label: 'failures', data: state.failed_steps.map((s) => s.failures), backgroundColor: '#d64545' }];
      steps.update('none');
    }
  }

  function draw(state) {
    drawTotals(state);
    drawTiles(state);
    drawSlots(state);
    drawFailures(state);
    drawCharts(state);
    document.body.dataset.version = String((Number(document.body.dataset.version) || 0) + 1);
  }

  function setLink(text, lost) {
    const link = $('link');
    link.textContent = text;
    link.classList.toggle('lost', lost);
  }

  // EventSource comes back by itself after a dropped stream; after a refusal
  // (the station restarting, too many pages) it is opened again here.
  function connect() {
    const source = new EventSource('/api/events');
    source.onopen = () => setLink('live', false);
    source.onmessage = (e) => draw(JSON.parse(e.data));
    source.onerror = () => {
      setLink('connection to the station lost; trying again…', true);
      if (source.readyState === EventSource.CLOSED) setTimeout(connect, 5000);
    };
  }
  connect();
})();

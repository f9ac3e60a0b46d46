// The report's charts, drawn from the summary the file carries.
'use strict';

(function () {
  const summary = JSON.parse(document.getElementById('report-data').textContent);
  const green = '#1f9d55', red = '#d64545', grey = '#9aa5ae';
  const base = { animation: false, responsive: true, maintainAspectRatio: false, maxBarThickness: 80 };

  function bar(id, data, options) {
    return new Chart(document.getElementById(id), { type: 'bar', data, options: Object.assign({}, base, options) });
  }

  const hours = summary.per_hour;
  bar('chart-hours', {
    labels: hours.map((h) => h.hour.slice(0, 10) + ' ' + h.hour.slice(11, 16)),
    datasets: [
      { label: 'ok', data: hours.map((h) => h.ok), backgroundColor: green },
      { label: 'failed', data: hours.map((h) => h.failed), backgroundColor: red },
      { label: 'released', data: hours.map((h) => h.released), backgroundColor: grey },
    ],
  }, { scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } } });

  const slots = summary.by_slot;
  bar('chart-slots', {
    labels: slots.map((s) => (s.slot === null ? 'no slot' : 'slot ' + s.slot)),
    datasets: [
      { label: 'final yield %', data: slots.map((s) => (s.final_yield === null ? 0 : s.final_yield * 100)), backgroundColor: green },
      { label: 'first-pass yield %', data: slots.map((s) => (s.first_pass_yield === null ? 0 : s.first_pass_yield * 100)), backgroundColor: '#2f80d1' },
    ],
  }, { scales: { y: { beginAtZero: true, max: 100 } } });

  const steps = summary.by_failed_step;
  bar('chart-steps', {
    labels: steps.map((s) => s.step),
    datasets: [{ label: 'failures', data: steps.map((s) => s.failures), backgroundColor: red }],
  }, { indexAxis: 'y', plugins: { legend: { display: false } }, scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } });

  document.body.dataset.charts = 'drawn';
})();

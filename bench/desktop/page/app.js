// Fills the page a little, then reports the first painted frame to the benchmark's listener on
// 127.0.0.1:47821 (bench/desktop/cold_start_bench.cpp).
(function () {
  const list = document.getElementById('list');
  for (let i = 0; i < 200; i++) {
    const row = document.createElement('div');
    row.className = 'row';
    row.textContent = `Session ${i} - a line of text that takes some layout`;
    list.appendChild(row);
  }
  const port = 47821;
  // The second animation frame begins after the first one has been painted.
  requestAnimationFrame(() => requestAnimationFrame(() => {
    new Image().src = `http://127.0.0.1:${port}/painted`;
  }));
})();

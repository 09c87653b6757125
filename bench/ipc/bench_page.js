// The benchmark page. The same page runs in velto-wallet (where the shell's
// script API is present) and in ipc-floor (where it is not); the driver puts
// the run's settings in window.__IPC_BENCH__ before this script. Results go
// back to the page server as one report named "ipc-result".
(function () {
  'use strict';
  const settings = window.__IPC_BENCH__;
  const api = window.__VELTO_SHELL__;
  const FLOOR = 'floor-ipc://localhost/';
  const PROGRESS = 'velto://update-progress';

  function fail(error) {
    const text = error instanceof Error ? error.message + '\n' + error.stack : String(error);
    window.__e2eReport('ipc-error', { run: settings.run, error: text });
  }
  window.addEventListener('error', (event) => fail(event.error || event.message));
  window.addEventListener('unhandledrejection', (event) => fail(event.reason));

  function median(values) {
    const sorted = Float64Array.from(values).sort();
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  }
  function quantile(values, q) {
    const sorted = Float64Array.from(values).sort();
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  }

  // The clock's step, in ms: the engine may coarsen performance.now().
  function clockStep() {
    let step = Infinity;
    for (let i = 0; i < 50; i++) {
      const a = performance.now();
      let b = a;
      while (b === a) b = performance.now();
      step = Math.min(step, b - a);
    }
    return step;
  }

  // `count` calls one after another, timed one by one and in batches of
  // `batch` (a coarse clock cannot time a single call).
  async function roundTrips(call, count, batch) {
    for (let i = 0; i < settings.warmup; i++) await call();
    const single = new Float64Array(count);
    const batches = [];
    const start = performance.now();
    let batchStart = start;
    for (let i = 0; i < count; i++) {
      const t0 = performance.now();
      await call();
      const t1 = performance.now();
      single[i] = t1 - t0;
      if ((i + 1) % batch === 0) {
        batches.push((t1 - batchStart) / batch);
        batchStart = t1;
      }
    }
    const total = performance.now() - start;
    return {
      calls: count,
      median_us: median(single) * 1000,
      p90_us: quantile(single, 0.9) * 1000,
      batch_median_us: median(batches) * 1000,
      mean_us: (total / count) * 1000,
    };
  }

  function randomBytes(size) {
    const bytes = new Uint8Array(size);
    for (let at = 0; at < size; at += 65536)
      crypto.getRandomValues(bytes.subarray(at, Math.min(size, at + 65536)));
    return bytes;
  }
  function base64(bytes) {
    let binary = '';
    for (let at = 0; at < bytes.length; at += 8192)
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 8192));
    return btoa(binary);
  }

  async function floorTiny() {
    const response = await fetch(FLOOR + 'tiny', { method: 'POST', body: '{}', cache: 'no-store' });
    const text = await response.text();
    return text === '' ? null : JSON.parse(text);
  }

  // Each chunk size streams `count` chunks one after another; the time runs
  // from the first call to the last answer (and, in the shell, the progress
  // event of the last chunk).
  async function floorStream(bytes, count) {
    const buffer = bytes.buffer;
    const t0 = performance.now();
    for (let i = 0; i < count; i++) {
      const response = await fetch(FLOOR + 'bytes', { method: 'POST', body: buffer, cache: 'no-store' });
      const length = Number(await response.text());
      if (length !== bytes.length) throw new Error('floor read ' + length + ' of ' + bytes.length + ' bytes');
    }
    return performance.now() - t0;
  }

  async function shellStream(bytes, count, progress) {
    const text = base64(bytes);
    const total = bytes.length * count;
    await api.invoke('velto_update_begin', { filename: 'ipc-bench.AppImage', total: total });
    const last = progress.waitFor(total);
    const t0 = performance.now();
    let received = 0;
    for (let i = 0; i < count; i++) received = await api.invoke('velto_update_chunk', { data: text });
    await last;
    const elapsed = performance.now() - t0;
    if (received !== total) throw new Error('shell received ' + received + ' of ' + total + ' bytes');
    return elapsed;
  }

  // The progress events, so that a stream ends only when its last event has
  // reached the page.
  async function progressWatcher() {
    let wanted = -1;
    let resolve = null;
    let events = 0;
    await api.listen(PROGRESS, (event) => {
      events++;
      if (resolve && event.payload.received === wanted) {
        const done = resolve;
        resolve = null;
        done();
      }
    });
    return {
      waitFor(received) {
        wanted = received;
        return new Promise((r) => { resolve = r; });
      },
      get events() { return events; },
    };
  }

  async function streams(run) {
    const plan = settings.chunk_sizes.map((size) => ({
      size: size,
      count: Math.max(settings.min_chunks, Math.round(settings.stream_bytes / size)),
      bytes: randomBytes(size),
    }));
    // Warm-up: every stream runs once, largest chunks first, before any is
    // timed. A first pass runs up to half as fast, and a stream of small
    // chunks runs faster after large ones have gone through (the processes'
    // buffers have grown), so without this the order would decide.
    for (const step of plan.slice().reverse()) await run(step.bytes, step.count);
    const results = [];
    for (const step of plan) {
      const ms = await run(step.bytes, step.count);
      results.push({
        chunk_bytes: step.size,
        chunks: step.count,
        ms: ms,
        mib_per_s: (step.size * step.count) / (1024 * 1024) / (ms / 1000),
      });
    }
    return results;
  }

  // One long stream in 1 MiB chunks, between two marks: the driver samples the
  // main process's resident memory in between.
  async function rssStream(run) {
    const size = 1 << 20;
    const bytes = randomBytes(size);
    await window.__e2eReport('ipc-rss-start', { run: settings.run });
    const ms = await run(bytes, settings.rss_stream_mib);
    await window.__e2eReport('ipc-rss-end', { run: settings.run });
    return { chunk_bytes: size, chunks: settings.rss_stream_mib, ms: ms,
             mib_per_s: settings.rss_stream_mib / (ms / 1000) };
  }

  // Breakdown rows (--diagnose): the same traffic with parts of the road left out.
  const SHELL = 'shell-ipc://localhost/';
  // Command requests carry the script API's type for their kind.
  const SHELL_JSON = { 'Content-Type': 'text/plain;charset=UTF-8;shell-payload=json' };
  async function post(url, body, headers) {
    const response = await fetch(url, { method: 'POST', body: body, headers: headers || {}, cache: 'no-store' });
    const text = await response.text();
    return { ok: response.ok, value: text === '' ? null : JSON.parse(text) };
  }

  // The JSON text of a chunk, through the floor: the engine's cost of the
  // base64 text alone.
  async function floorTextStream(bytes, count) {
    const body = JSON.stringify({ data: base64(bytes) });
    const t0 = performance.now();
    for (let i = 0; i < count; i++) {
      const answer = await post(FLOOR + 'bytes', body);
      if (answer.value !== body.length) throw new Error('floor read ' + answer.value + ' of ' + body.length);
    }
    return performance.now() - t0;
  }

  // Raw bytes through invoke: carried to the shell, then refused by the
  // command's argument reader. The shell's transport without parsing,
  // decoding or writing.
  async function shellBytesStream(bytes, count) {
    const t0 = performance.now();
    for (let i = 0; i < count; i++) {
      let answer = null;
      try {
        answer = await api.invoke('velto_update_chunk', bytes.buffer);
      } catch (error) {
        if (String(error).indexOf('bytes payload') >= 0) continue;
        answer = error;
      }
      throw new Error('unexpected answer to a bytes chunk: ' + answer);
    }
    return performance.now() - t0;
  }

  async function diagnose(result, progress) {
    if (api) {
      result.tiny_direct = await roundTrips(() => post(SHELL + 'json/app.name', '{}', SHELL_JSON), settings.calls, settings.batch);
      result.stream_bytes = await streams(shellBytesStream);
    } else {
      result.stream_text = await streams(floorTextStream);
    }
  }

  // One part alone, run long, for a profiler attached by hand.
  async function only(part) {
    const progress = api ? await progressWatcher() : null;
    const result = { run: settings.run, side: api ? 'shell' : 'floor', only: part };
    if (part === 'tiny') result.tiny = await roundTrips(api ? () => api.invoke('app.name') : floorTiny, settings.calls, settings.batch);
    if (part === 'stream') result.stream = await streams(api ? (b, c) => shellStream(b, c, progress) : floorStream);
    await window.__e2eReport('ipc-result', result);
  }

  async function main() {
    if (settings.only) return only(settings.only);
    const result = { run: settings.run, side: api ? 'shell' : 'floor', clock_step_us: clockStep() * 1000 };
    if (api) {
      // A facility operation: admission and the shell's own table.
      result.tiny = await roundTrips(() => api.invoke('app.name'), settings.calls, settings.batch);
      // An application command: admission, then the command dispatch. Its
      // answer is cached after the first call, so no process runs.
      await api.invoke('tts_available');
      result.tiny_command = await roundTrips(() => api.invoke('tts_available'), settings.calls, settings.batch);
      const progress = await progressWatcher();
      result.stream = await streams((bytes, count) => shellStream(bytes, count, progress));
      if (settings.rss_stream_mib) result.rss_stream = await rssStream((bytes, count) => shellStream(bytes, count, progress));
      if (settings.diagnose) await diagnose(result, progress);
      result.progress_events = progress.events;
    } else {
      result.tiny = await roundTrips(floorTiny, settings.calls, settings.batch);
      result.stream = await streams(floorStream);
      if (settings.rss_stream_mib) result.rss_stream = await rssStream(floorStream);
      if (settings.diagnose) await diagnose(result, null);
    }
    await window.__e2eReport('ipc-result', result);
  }

  window.addEventListener('load', () => { setTimeout(() => main().catch(fail), settings.settle_ms); });
})();

'use strict';
// frames() hands on the library's time line as it comes and reports the one
// loss the library cannot show: a loop that fell a whole ring behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const { promisify } = require('node:util');
const execFileAsync = promisify(require('node:child_process').execFile);
const { Capture, RING_SAMPLES } = require('..');
const { RATE, startServer, collect, consume, runScripted } = require('./server');

const FRAME = RATE / 100; // frames() hands out 10 ms frames by default
const MS = RATE / 1000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Points [ms, samples delivered in all] of a delivery every `everyMs` that
// keeps up with the clock, `behindMs` late.
function clock(startMs, endMs, everyMs = 10, behindMs = 0) {
  const points = [];
  for (let t = startMs; t <= endMs; t += everyMs) points.push([t, (t - behindMs) * MS]);
  return points;
}

// The stand-in library's events for these points: what each one adds.
function script(...parts) {
  const events = [];
  let total = 0;
  for (const [t, delivered] of parts.flat()) {
    if (delivered > total) {
      events.push([t, delivered - total]);
      total = delivered;
    }
  }
  return events;
}

const pactl = (...args) => execFileAsync('pactl', args);
// What happens to the server happens while the reader reads on; only a
// stalled reader stops reading.
const INTERRUPTS = {
  'reader stalls': { run: () => sleep(1000) },
  'sink suspended': {
    beside: true,
    run: async () => {
      await pactl('suspend-sink', '@DEFAULT_SINK@', '1');
      await sleep(1000);
      await pactl('suspend-sink', '@DEFAULT_SINK@', '0');
    },
  },
  'server restarts': { beside: true, run: (server) => server.restartAsync() },
};


// Each row: what the library delivers (`events` for the stand-in library, or
// none for the real library on a private server), what interrupts the
// consumer, how long it takes frames, and the losses frames() must report.
const TIME_LINE = [
  // Windows stops sending while nothing plays; the library's fill trails
  // real time by 50 ms and the packet that ends the pause brings what is
  // owed. Before: the module took the trailing fill for a loss, warned, put
  // in 50 ms of its own, and the reference sat 50 ms late after every pause.
  { name: 'windows pause, fill 50 ms late', seconds: 3, losses: 0,
    events: script(clock(0, 1000), clock(1000, 1990, 10, 50), clock(2000, 3500)) },
  // After silent packets the fill trails by 250 ms. Before: the module's own
  // outage fill began at 200 ms and the library's came on top (+255 ms and a
  // warning).
  { name: 'windows pause, fill 250 ms late', seconds: 3, losses: 0,
    events: script(clock(0, 1000), clock(1000, 1990, 10, 250), clock(2000, 3500)) },
  // The silence owed for a pause arrives in one burst when playback resumes.
  // Before: the module filled the pause itself, then the burst.
  { name: 'owed silence in one burst after 600 ms', seconds: 2.5, losses: 0,
    events: script(clock(0, 1000), clock(1600, 3000)) },
  // A second held back, then handed over at once (Linux, after the process
  // itself was held up): the loop kept reading and got nothing, then a full
  // ring; what did not fit is the loss, sized from the last read that
  // returned samples. Before: sized from the last (empty) read, the clock
  // found nothing lost and 15232 samples were gone without a word.
  { name: 'a second held back, then at once', seconds: 2.5, losses: 1,
    events: script(clock(0, 1000), [[2000, 2 * RATE]], clock(2000, 3500)) },
  // A gap in Linux's 20 ms fragments: once it outlasts the margin the fill
  // trails 50 ms behind, and the fragment that ends it brings what is owed.
  // Before: at 250 ms the module took the trailing fill for a loss, warned
  // and put 50 ms of its own in. At 30 and 45 ms the fill is over too soon
  // for that (45 ms: now and then): these two hold the pass-through of short
  // gaps rather than catch a fault of the old clock.
  ...[30, 45, 250].map((gap) => ({
    name: `gap of ${gap} ms, filled behind`, seconds: 2.5, losses: 0,
    events: script(clock(0, 1000, 20), clock(1000, 1010 + gap, 10, 50), clock(1020 + gap, 3000, 20)),
  })),
  // Nothing at all for 5 s, default options. Before: the module filled
  // silence after 200 ms and threw ETIMEDOUT at 2 s.
  { name: '5 s without a delivery', seconds: 6.5, losses: 0,
    events: script(clock(0, 500), clock(5500, 7000, 10, 5000)) },
  // The loop stalls 1 s, beyond the ring: the one loss frames() reports,
  // sized by the clock within a frame of what the library dropped. The ring
  // keeps the samples that followed the previous read and drops the newest,
  // so the silence goes after the full read's samples. Before: the module put
  // it before them, and the 0.68 s they hold sat that much late.
  { name: 'reader stalls 1 s, scripted', interrupt: 'reader stalls', seconds: 2, losses: 1,
    events: script(clock(0, 3000, 1)) },
  { name: 'reader stalls 1 s, real server', interrupt: 'reader stalls', seconds: 2, losses: 1 },
  // The library keeps time through a suspended sink and a server restart.
  { name: 'sink suspended 1 s, real server', interrupt: 'sink suspended', seconds: 2.5,
    losses: 0 },
  { name: 'server restart, real server', interrupt: 'server restarts', seconds: 3, losses: 0, },
];

for (const row of TIME_LINE) {
  test(`frames() keep the library's time line: ${row.name}`, async () => {
    if (row.events) {
      const got = runScripted(row.events,
        { seconds: row.seconds, stallMs: row.interrupt ? 1000 : 0 });
      assert.equal(got.error, null);
      assert.equal(got.lossEvents, row.losses, got.warnings.join('; '));
      assert.equal(got.warnings.length, row.losses);
      // Every sample the library delivered, in its place, and nothing else
      // but the silence for a loss.
      if (row.losses === 0) {
        assert.deepEqual(got.runs, [[1, got.length]], JSON.stringify(got.runs.slice(0, 6)));
        assert.equal(got.lostSamples, 0);
      } else {
        // The stand-in's reads: the full one began right after the one
        // before it, and the next one after what the ring dropped.
        const { reads } = got;
        const full = reads.flatMap(([, count], i) => (count === RING_SAMPLES ? [i] : []));
        assert.ok(full.length === 1 && full[0] > 0 && full[0] < reads.length - 1,
          JSON.stringify(reads));
        const first = reads[full[0]][0];
        const [prevFirst, prevCount] = reads[full[0] - 1];
        assert.equal(prevFirst + prevCount, first);
        const resumed = reads[full[0] + 1][0];
        // [up to the stall][the full read's samples][silence][after the read]
        const runs = JSON.stringify(got.runs);
        assert.equal(got.runs.length, 3, runs);
        const [[start, held], [silence, filled], [after]] = got.runs;
        assert.deepEqual([start, held], [1, first - 1 + RING_SAMPLES], `${runs}, first ${first}`);
        assert.ok(silence === 0 && filled === got.lostSamples && after === resumed,
          `${runs}, resumed at ${resumed}`);
        const dropped = resumed - first - RING_SAMPLES;
        assert.ok(Math.abs(got.lostSamples - dropped) <= FRAME,
          `${got.lostSamples} filled for ${dropped} lost`);
      }
      return;
    }
    // The real library: what frames() handed out is where the clock says.
    const server = startServer();
    const capture = await Capture.open();
    try {
      const interrupt = INTERRUPTS[row.interrupt];
      const got = await consume(capture, row.seconds, () => interrupt.run(server), {},
        interrupt.beside);
      assert.equal(got.error, null);
      assert.equal(capture.lossEvents, row.losses, got.warnings.join('; '));
      assert.equal(got.warnings.length, row.losses);
      assert.ok(Math.abs(got.short) <= 0.02 * RATE + FRAME,
        `${Math.round((got.short / RATE) * 1000)} ms behind the clock`);
      if (row.losses) {
        const byClock = (got.tookMs * RATE) / 1000 - RING_SAMPLES;
        assert.ok(Math.abs(capture.lostSamples - byClock) <= FRAME,
          `${capture.lostSamples} filled, ${Math.round(byClock)} by the clock`);
      }
    } finally {
      capture.close();
      server.stop();
    }
  });
}

test("onLoss: 'throw' throws a SamplesLostError", () => {
  const got = runScripted(script(clock(0, 3000)),
    { seconds: 2, stallMs: 1000, options: { onLoss: 'throw' } });
  assert.equal(got.error?.name, 'SamplesLostError');
  assert.equal(got.error.code, 'DREL_SAMPLES_LOST');
  assert.ok(got.error.lostSamples === got.lostSamples && got.lostSamples > 0.2 * RATE);
  assert.equal(got.lossEvents, 1);
});

test('an explicit timeout says why the capture is silent', () => {
  const got = runScripted(script(clock(0, 200)),
    { seconds: 3, options: { timeoutMs: 300 }, error: 'the output device went away' });
  assert.deepEqual([got.error?.code, got.error?.message],
    ['ETIMEDOUT', 'no sample for 300 ms: the output device went away']);
  assert.ok(got.elapsedMs > 250 && got.elapsedMs < 1000, `${got.elapsedMs} ms`);
});

test('a server restart is heard through the same frames', async () => {
  const server = startServer();
  const capture = await Capture.open();
  try {
    const frames = capture.frames();
    await collect(frames, 0.2);
    server.restart();
    await collect(frames, 1); // the capture is back on the new server
    const played = server.play(new Float32Array(RATE / 2).fill(0.25));
    const heard = await collect(frames, 1.5);
    await played;
    const count = heard.filter((v) => v === Math.fround(0.25)).length;
    assert.ok(count > RATE / 4, `${count} samples of the signal`);
  } finally {
    capture.close();
    server.stop();
  }
});

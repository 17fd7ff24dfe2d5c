// Symbol.dispose and Symbol.asyncDispose, as @types/node declares them, for
// TypeScript libraries older than esnext.disposable.
declare global {
  interface SymbolConstructor {
    readonly dispose: unique symbol;
    readonly asyncDispose: unique symbol;
  }
}

/** A call of the library failed. */
export class DrelError extends Error {
  name: 'DrelError';
  /** The result's name, as Node's system errors have one. */
  code: 'DREL_ERR_UNSUPPORTED_OS' | 'DREL_ERR_ILLEGAL_OPERATION' | 'DREL_ERR_FAILED' |
    'DREL_ERR_INVALID_ARGUMENT' | 'DREL_ERR_UNKNOWN';
  /** The library's negative result code: -1, -2, -4 or -6. */
  errno: number;
}

/** frames({ onLoss: 'throw' }) found samples lost. */
export class SamplesLostError extends Error {
  name: 'SamplesLostError';
  code: 'DREL_SAMPLES_LOST';
  lostSamples: number;
}

export interface FramesOptions {
  /** Frame length in milliseconds (default 10, what echo cancellers use). */
  frameMs?: number;
  /** Frame length in samples; overrides frameMs. */
  frameSamples?: number;
  /**
   * Milliseconds without a single sample before the iterator throws an Error
   * with code 'ETIMEDOUT' and the library's text for the capture, if any.
   * Default null: wait as long as it takes. On Linux and Windows a started
   * capture always delivers, silence included; on macOS it delivers nothing
   * while the output device runs at a rate it cannot follow or while the
   * capture is rebuilt, and a timeout is how a host notices.
   */
  timeoutMs?: number | null;
  /**
   * What samples lost to a loop that fell a whole ring behind become:
   * 'silence' (default, of the lost length by the clock, after the samples
   * the read returned) keeps the time line; 'throw' throws a
   * SamplesLostError. Either way lostSamples and lossEvents count them and a
   * process warning of type 'DrelSamplesLostWarning' is emitted.
   */
  onLoss?: 'silence' | 'throw';
}

/**
 * A capture of the system's whole audio output as mono float32 samples.
 * `new Capture()` builds it, stopped, on the calling thread (it may wait on
 * the audio server: prefer `await Capture.open()`); it throws a DrelError
 * when it cannot. Released by close() (idempotent), by `using`, or when
 * collected.
 */
export class Capture {
  constructor();
  /** Builds a capture on a worker thread; rejects with a DrelError. */
  static open(): Promise<Capture>;
  /** Hz, fixed for the capture's life. */
  readonly sampleRate: number;
  /** Always 1. */
  readonly channels: number;
  readonly closed: boolean;
  readonly started: boolean;
  /** Samples frames() found lost to a stalled loop, in all. */
  readonly lostSamples: number;
  /** How many times frames() found samples lost to a stalled loop. */
  readonly lossEvents: number;
  /** Starts delivery on a worker thread; a no-op when started. Rejects with a DrelError. */
  start(): Promise<void>;
  /** Starts delivery on the calling thread. Throws a DrelError. */
  startSync(): void;
  /** Stops delivery; buffered samples stay readable. */
  stop(): void;
  /** Stops and releases everything; safe to call more than once. */
  close(): void;
  /** The newest samples, at most maxSamples, oldest first; older ones are discarded. */
  read(maxSamples: number): Float32Array;
  /** Reads the newest samples into out; returns how many were written. */
  readInto(out: Float32Array): number;
  /**
   * Exact frames of the library's time line, which advances at the rate while
   * the capture is started (silence where the system sent nothing); never
   * ends while the capture works. Arguments are checked at the call.
   */
  frames(options?: FramesOptions): AsyncGenerator<Float32Array, void, undefined>;
  [Symbol.dispose](): void;
  [Symbol.asyncDispose](): Promise<void>;
}

/** Samples the library buffers (reading this much never discards any). */
export const RING_SAMPLES: number;

/** What the aligner believes (see drel_align.h). */
export interface AlignStatus {
  /** The echo's delay behind the reference, in milliseconds (0 until locked). */
  delayMs: number;
  /** How much faster the reference's clock runs than the microphone's, in ppm. */
  driftPpm: number;
  /** 0 to 1: how clearly the last estimate stood out. */
  confidence: number;
  /** True once the delay is known; until then process() returns silence. */
  locked: boolean;
}

/**
 * Hands an echo canceller a reference aligned with the microphone: the delay
 * removed and the clock drift compensated. Push what Capture delivers, then
 * process each microphone frame (10 ms, frameLength samples).
 */
export class Aligner {
  /** sampleRate: 8000..192000 Hz; maxDelayMs: up to 5000, 0 for 1000. */
  constructor(sampleRate: number, maxDelayMs?: number);
  readonly sampleRate: number;
  readonly frameLength: number;
  readonly closed: boolean;
  readonly status: AlignStatus;
  readonly delayMs: number;
  readonly driftPpm: number;
  readonly confidence: number;
  readonly locked: boolean;
  pushReference(samples: Float32Array): void;
  /** The reference aligned to `mic` (frameLength samples), into `out`. */
  process(mic: Float32Array, out?: Float32Array): Float32Array;
  processInto(mic: Float32Array, out: Float32Array): Float32Array;
  close(): void;
}

/** An Error from the library: `code` is its negative result code. */
export interface DrelError extends Error {
  name: 'DrelError';
  /** -1 unsupported system, -2 refused by the platform, -4 failed, -6 invalid argument. */
  code: number;
}

export interface FramesOptions {
  /** Frame length in milliseconds (default 10, what echo cancellers use). */
  frameMs?: number;
  /** Frame length in samples; overrides frameMs. */
  frameSamples?: number;
  /** Milliseconds without a sample before the iterator throws (default 2000; null: never). */
  timeoutMs?: number | null;
}

/**
 * A capture of the system's whole audio output as mono float32 samples.
 * Construction builds it, stopped; it throws a DrelError when it cannot.
 * Released by close() (idempotent) or when collected.
 */
export class Capture {
  constructor();
  /** Hz, fixed for the capture's life. */
  readonly sampleRate: number;
  /** Always 1. */
  readonly channels: number;
  readonly closed: boolean;
  readonly started: boolean;
  /** Starts delivery; a no-op when started. Throws a DrelError. */
  start(): void;
  /** Stops delivery; buffered samples stay readable. */
  stop(): void;
  /** Stops and releases everything; safe to call more than once. */
  close(): void;
  /** The newest samples, at most maxSamples, oldest first; older ones are discarded. */
  read(maxSamples: number): Float32Array;
  /** Reads the newest samples into out; returns how many were written. */
  readInto(out: Float32Array): number;
  /** Exact frames, none lost or repeated while the consumer keeps up. */
  frames(options?: FramesOptions): AsyncGenerator<Float32Array, void, undefined>;
}

/** Samples the library buffers (reading this much never discards any). */
export const RING_SAMPLES: number;

'use strict';
// The errors of the module: the library's failures and lost samples.

const CODES = {
  [-1]: 'DREL_ERR_UNSUPPORTED_OS',
  [-2]: 'DREL_ERR_ILLEGAL_OPERATION',
  [-4]: 'DREL_ERR_FAILED',
  [-6]: 'DREL_ERR_INVALID_ARGUMENT',
};

/**
 * A call of the library failed. `code` names the result (DREL_ERR_FAILED,
 * ...), `errno` is its number (-4, ...), as Node's system errors have them.
 */
class DrelError extends Error {
  constructor(message, errno) {
    super(message);
    this.name = 'DrelError';
    this.errno = errno;
    this.code = CODES[errno] ?? 'DREL_ERR_UNKNOWN';
  }
}

/** frames({ onLoss: 'throw' }) found samples lost; `lostSamples` says how many. */
class SamplesLostError extends Error {
  constructor(message, lostSamples) {
    super(message);
    this.name = 'SamplesLostError';
    this.code = 'DREL_SAMPLES_LOST';
    this.lostSamples = lostSamples;
  }
}

module.exports = { DrelError, SamplesLostError };

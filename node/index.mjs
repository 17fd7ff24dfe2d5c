// ES module entry: the same objects as the CommonJS one.
import drel from './index.js';

export const { Aligner, Capture, DrelError, SamplesLostError, RING_SAMPLES } = drel;
export default drel;

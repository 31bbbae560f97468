// Type declarations of the ES module face (index.mjs): those of the CommonJS entry.
export * from './index.js';
export { default } from './index.js';

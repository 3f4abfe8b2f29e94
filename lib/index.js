'use strict';
// The public API of the package.
const { binding } = require('./binding');

const { setDebugLogging, setDebugPrefix, getVolumeMetadata } = binding;

module.exports = {
  setDebugLogging,
  setDebugPrefix,
  getVolumeMetadata,
};

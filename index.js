'use strict';
// Package entry: the native add-on's three functions.
const binding = require('./build/Release/zavolt.node');

module.exports = {
  getVolumeMetadata: binding.getVolumeMetadata,
  setDebugLogging: binding.setDebugLogging,
  setDebugPrefix: binding.setDebugPrefix,
};

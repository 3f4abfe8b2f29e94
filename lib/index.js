'use strict';
// The public API of the package: the add-on's three functions, unchanged,
// then the mount table and the volume of a path, with timeouts, and the
// watch of the mounted volumes.
const { binding } = require('./binding');
const { getMounts } = require('./mount-table');
const { getVolumeInfo, listVolumes } = require('./volume-info');
const { watchVolumes } = require('./watch');

const { setDebugLogging, setDebugPrefix, getVolumeMetadata } = binding;

module.exports = {
  setDebugLogging,
  setDebugPrefix,
  getVolumeMetadata,
  getMounts,
  getVolumeInfo,
  listVolumes,
  watchVolumes,
};

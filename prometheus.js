'use strict';
// zavolt/prometheus: the volumes as Prometheus metrics (see lib/prometheus.js).
module.exports = require('./lib/prometheus');

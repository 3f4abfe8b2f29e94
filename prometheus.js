'use strict';
// zavolt/prometheus: the volumes as Prometheus metrics (see lib/metrics/prometheus.js).
module.exports = require('./lib/metrics/prometheus');

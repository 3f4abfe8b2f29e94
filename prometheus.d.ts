// Types of zavolt/prometheus. The option and result types are in index.d.ts.
import type { MetricsOptions, MetricsRegistry, VolumeMetrics } from './index';

export type { MetricsOptions, MetricsRegistry, VolumeMetrics };

/**
 * Registers node_exporter's filesystem gauges and zavolt's own with `registry` (a prom-client Registry; never the
 * global one), each filled by its collect() hook from one measurement per scrape. Throws a TypeError
 * (`code` "ERR_INVALID_ARG_TYPE") on a bad registry or options, an Error (`code` "ERR_MODULE_NOT_FOUND") without
 * prom-client.
 */
export function registerVolumeMetrics(registry: MetricsRegistry, options?: MetricsOptions): VolumeMetrics;

/** Resolves with the metrics text (exposition format 0.0.4) of one collection, as `zavolt --metrics` prints it. */
export function metricsText(options?: MetricsOptions): Promise<string>;

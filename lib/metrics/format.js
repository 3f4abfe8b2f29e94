'use strict';
// The volumes as Prometheus metrics: node_exporter's filesystem collector's
// series (its names, help texts, types and labels, so that dashboards and
// alert rules made for it work unchanged), then zavolt's own for what it
// lacks. Pure: volumes in, metric families out, and the families as the
// text exposition format (0.0.4). Collecting the volumes is elsewhere.

const CONTENT_TYPE = 'text/plain; version=0.0.4; charset=utf-8';

// node_exporter's defaults (--collector.filesystem.mount-points-exclude and
// --collector.filesystem.fs-types-exclude, upstream's 1.5 to 1.8).
const DEFAULT_MOUNT_POINTS_EXCLUDE =
  /^\/(dev|proc|run\/credentials\/.+|sys|var\/lib\/docker\/.+|var\/lib\/containers\/storage\/.+)($|\/)/;
const DEFAULT_FS_TYPES_EXCLUDE = new RegExp('^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|' +
  'fusectl|hugetlbfs|iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|squashfs|' +
  'erofs|sysfs|tracefs)$');

// Whether node_exporter would report the mount ({ mountPoint, fstype }) with
// its defaults.
function reportedByDefault({ mountPoint, fstype }) {
  return !DEFAULT_MOUNT_POINTS_EXCLUDE.test(mountPoint) && !DEFAULT_FS_TYPES_EXCLUDE.test(fstype);
}

// Why a volume could not be measured, as its device_error label says it:
// "timeout" for a mount that did not answer in time (or whose earlier call
// still has not returned), else the error's code ("EACCES"). Stable, so a
// hung mount keeps one series from scrape to scrape.
function errorReason(error) {
  if (!error) return '';
  if (error.code === 'ETIMEDOUT') return 'timeout';
  return typeof error.code === 'string' ? error.code : 'error';
}

const FILESYSTEM_LABELS = ['device', 'device_error', 'fstype', 'mountpoint'];
const SHORT_LABELS = ['device', 'fstype', 'mountpoint'];

// The families in the order node_exporter writes them (by name), each with
// its labels and the value of a volume's record; a figure family has no
// sample for a volume that was not measured, whose last figures would pass
// for current ones.
const FAMILIES = [
  {
    name: 'node_filesystem_avail_bytes', help: 'Filesystem space available to non-root users in bytes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.available,
  },
  {
    name: 'node_filesystem_device_error',
    help: 'Whether an error occurred while getting statistics for the given device.',
    labels: FILESYSTEM_LABELS, value: (r) => (r.error ? 1 : 0),
  },
  {
    name: 'node_filesystem_files', help: 'Filesystem total file nodes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.inodes,
  },
  {
    name: 'node_filesystem_files_free', help: 'Filesystem total free file nodes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.inodesFree,
  },
  {
    name: 'node_filesystem_free_bytes', help: 'Filesystem free space in bytes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.size - r.used,
  },
  {
    name: 'node_filesystem_mount_info', help: 'Filesystem mount information.',
    labels: ['device', 'major', 'minor', 'mountpoint'], value: () => 1,
  },
  {
    name: 'node_filesystem_readonly', help: 'Filesystem read-only status.',
    labels: FILESYSTEM_LABELS, value: (r) => (r.isReadOnly ? 1 : 0),
  },
  {
    name: 'node_filesystem_size_bytes', help: 'Filesystem size in bytes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.size,
  },
  {
    name: 'zavolt_filesystem_info',
    help: 'Identity of the filesystem at the mount point: UUID and label (empty when unknown), the directory ' +
      'of the filesystem the mount shows, and the btrfs subvolume.',
    labels: ['device', 'fstype', 'label', 'mountpoint', 'root', 'subvolume_uuid', 'uuid'], value: () => 1,
  },
  {
    name: 'zavolt_filesystem_timed_out', help: 'Whether measuring the filesystem timed out in this collection.',
    labels: SHORT_LABELS, value: (r) => (r.error && r.error.code === 'ETIMEDOUT' ? 1 : 0),
  },
];

const DURATION = {
  name: 'zavolt_collection_duration_seconds', help: 'Time the collection of the filesystem metrics took.',
  labels: [],
};

// The volumes [{ mount, record }] (a mount-table entry and its record as
// listVolumes lists it, `error` for one that could not be measured) in the
// order of their series, each with the value of every label.
function labelled(volumes) {
  const rows = volumes.map((volume) => {
    const { mount, record } = volume;
    return {
      record,
      values: {
        device: mount.source, device_error: errorReason(record.error), fstype: mount.fstype,
        mountpoint: mount.mountPoint, major: String(mount.major), minor: String(mount.minor), root: mount.root,
        label: record.label ?? '', subvolume_uuid: record.subvolumeUuid ?? '', uuid: record.uuid ?? '',
      },
    };
  });
  const by = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  return rows.sort((a, b) => by(a.values.device, b.values.device) || by(a.values.mountpoint, b.values.mountpoint) ||
    by(a.values.fstype, b.values.fstype));
}

// The families, each with the rows that have a sample in it.
function eachFamily(volumes, durationSeconds, take) {
  const rows = labelled(volumes);
  for (const family of FAMILIES) take(family, family.figure ? rows.filter((row) => !row.record.error) : rows);
  take({ ...DURATION, value: () => durationSeconds }, [{ record: null, values: {} }]);
}

// [{ name, help, type, labelNames, samples: [{ labels, value }] }] of the
// volumes, each mount point once, and the time the collection took.
function metricFamilies(volumes, { durationSeconds }) {
  const families = [];
  eachFamily(volumes, durationSeconds, ({ name, help, labels, value }, rows) => {
    const samples = rows.map(({ record, values }) => ({
      labels: Object.fromEntries(labels.map((label) => [label, values[label]])), value: value(record),
    }));
    families.push({ name, help, type: 'gauge', labelNames: labels, samples });
  });
  return families;
}

const NEEDS_ESCAPE = /[\\"\n]/;
const escapeHelp = (text) => text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n');
const escapeLabel = (text) => (NEEDS_ESCAPE.test(text)
  ? text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/"/g, '\\"') : text);

function formatValue(value) {
  if (Number.isNaN(value)) return 'NaN';
  if (value === Infinity) return '+Inf';
  if (value === -Infinity) return '-Inf';
  return String(value);
}

function familyLines(lines, name, help, type) {
  lines.push(`# HELP ${name} ${escapeHelp(help)}`, `# TYPE ${name} ${type}`);
}

// The families in the text exposition format 0.0.4.
function formatFamilies(families) {
  const lines = [];
  for (const { name, help, type, labelNames, samples } of families) {
    familyLines(lines, name, help, type);
    for (const { labels, value } of samples) {
      const pairs = labelNames.map((label) => `${label}="${escapeLabel(labels[label])}"`);
      lines.push(`${name}${pairs.length ? `{${pairs.join(',')}}` : ''} ${formatValue(value)}`);
    }
  }
  return `${lines.join('\n')}\n`;
}

// The volumes as the text exposition format, as formatFamilies(
// metricFamilies(...)) gives it, each row's labels escaped once.
function formatMetrics(volumes, { durationSeconds }) {
  // The pieces of the text, joined once at the end: no line is made as a
  // string of its own.
  const pieces = [];
  const texts = new Map(); // label list -> row -> the text of its labels
  eachFamily(volumes, durationSeconds, ({ name, help, labels, value }, rows) => {
    pieces.push(`# HELP ${name} ${escapeHelp(help)}\n# TYPE ${name} gauge\n`);
    let cache = texts.get(labels);
    if (!cache) texts.set(labels, (cache = new Map()));
    for (const row of rows) {
      let text = cache.get(row);
      if (text === undefined) {
        text = labels.length ? `{${labels.map((label) => `${label}="${escapeLabel(row.values[label])}"`).join(',')}} ` : ' ';
        cache.set(row, text);
      }
      pieces.push(name, text, formatValue(value(row.record)), '\n');
    }
  });
  return pieces.join('');
}

module.exports = {
  CONTENT_TYPE, DEFAULT_MOUNT_POINTS_EXCLUDE, DEFAULT_FS_TYPES_EXCLUDE, reportedByDefault, errorReason,
  metricFamilies, formatFamilies, formatMetrics,
};

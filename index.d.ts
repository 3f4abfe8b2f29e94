// Types of the zavolt package. URL and AbortSignal are the globals of
// @types/node (or of the DOM library).

/** Options of the native {@link getVolumeMetadata}. Unlike the package's own functions, it refuses `undefined` for `timeoutMs`, `device` and `skipNetworkVolumes`. */
export interface VolumeMetadataOptions {
  /** Path of the mounted filesystem (any path inside it, or a file on it). Required, not empty. */
  mountPoint: string;
  /** Milliseconds, 0 to 86400000; validated and carried with the request, but not applied. Default 5000. */
  timeoutMs?: number;
  /** Block device whose UUID and label are read through libblkid; "" means none. It is not checked to hold `mountPoint`. */
  device?: string;
  /** "btrfs" adds subvolumeUuid, "zfs" adds fsid; anything else, and any value that is not a string, adds nothing. */
  fstype?: string | undefined;
  /** Validated and carried with the request, but not applied. Default false. */
  skipNetworkVolumes?: boolean;
}

/** What the native {@link getVolumeMetadata} resolves with, in this key order. */
export interface VolumeMetadata {
  /** Label of `device`, from libblkid; null when no device was named, it has none, or libblkid cannot read it. */
  label: string | null;
  /** Always null: the add-on does not read the filesystem type. */
  fstype: null;
  /** Total size in bytes. */
  size: number;
  /** Bytes in use, counting blocks reserved for the superuser as free. */
  used: number;
  /** Bytes available to unprivileged users. */
  available: number;
  /** UUID of `device`, from libblkid; null when no device was named, it has none, or libblkid cannot read it. */
  uuid: string | null;
  /** UUID of the btrfs subvolume holding the path; present only with `fstype: "btrfs"` on a btrfs directory. */
  subvolumeUuid?: string;
  /** ZFS filesystem id (16 hex digits); present only with `fstype: "zfs"` on a ZFS mount. */
  fsid?: string;
  /** Always null from the add-on. */
  mountFrom: null;
  /** Always null from the add-on. */
  mountName: null;
  /** Always null from the add-on. */
  uri: null;
  /**
   * "" normally, also when libblkid cannot identify `device` (uuid and label are then null); "Blkid warning: ..."
   * when libblkid cannot be used or `device` holds a NUL byte. The request resolves either way.
   */
  status: string;
  /** Always null from the add-on. */
  remoteHost: null;
  /** Always null from the add-on. */
  remoteShare: null;
  /** Always false from the add-on. */
  isSystemVolume: false;
  /** Always false from the add-on. */
  isReadOnly: false;
}

/** One line of /proc/self/mountinfo, its escapes (\040 and the like) decoded. */
export interface Mount {
  /** Unique id of the mount. */
  id: number;
  /** Id of the mount this one is mounted on (for the root mount, one outside this process's view). */
  parentId: number;
  /** Major number of the filesystem's device (st_dev); 0 for filesystems without a block device, and for btrfs. */
  major: number;
  /** Minor number of the filesystem's device (st_dev). */
  minor: number;
  /** Directory of the filesystem shown at the mount point: "/" or, for a bind or subvolume mount, the subtree. */
  root: string;
  /** Where it is mounted, in this process's namespace and root. */
  mountPoint: string;
  /** Per-mount options, comma-separated ("rw,relatime"). */
  options: string;
  /** Propagation and other optional fields such as "shared:1" or "master:2"; may be empty. */
  optionalFields: string[];
  /** Filesystem type; FUSE filesystems are "fuse.<name>". */
  fstype: string;
  /** Mount source: a device, "host:/export", "//host/share", or a free text such as "tmpfs". */
  source: string;
  /** Per-superblock options, comma-separated. */
  superOptions: string;
  /** True when `options` or `superOptions` holds "ro". */
  isReadOnly: boolean;
}

/** Options of {@link getVolumeInfo}. A key given as `undefined` counts as not given. */
export interface VolumeInfoOptions {
  /** Milliseconds the call may take, waiting for a free slot included: an integer from 0 to 86400000; 0 means no limit. Default 5000. */
  timeoutMs?: number | undefined;
  /** Answer a path on a network filesystem from the mount table alone, without touching it (capacity null). Default false. */
  skipNetworkVolumes?: boolean | undefined;
  /** Aborts the call: it rejects with an AbortError (`code: "ABORT_ERR"`). */
  signal?: AbortSignal | undefined;
}

/**
 * Whose mount table: the process's own by default; `root` for the host's, from a container in which the host's root
 * is mounted at that directory (its table read from ROOT/proc/1/mountinfo, each volume measured through ROOT and
 * reported under the host's own mount point); `pid` for that process's mount namespace (/proc/PID/mountinfo,
 * measured through /proc/PID/root). Not both. A table that cannot be read rejects with its {@link SystemError}.
 */
export interface HostViewOptions {
  /** Directory at which the host's root filesystem is mounted ("/host"). */
  root?: string | undefined;
  /** A process whose mount namespace is listed, as findmnt --task takes it. */
  pid?: number | undefined;
}

/** Options of {@link listVolumes}. A key given as `undefined` counts as not given. */
export interface ListVolumesOptions extends VolumeInfoOptions, HostViewOptions {
  /** Applies to each volume separately. Default 5000; 0 means no limit. */
  timeoutMs?: number | undefined;
  /** Leave network filesystems out of the list. Default false. */
  skipNetworkVolumes?: boolean | undefined;
  /** List system volumes (kernel and pseudo filesystems, /boot and the like) too. Default false. */
  includeSystem?: boolean | undefined;
  /** Only mounts of these filesystem types (`fstype`); the others are not touched. Default: every type. */
  types?: readonly string[] | undefined;
  /** Leave out mounts of these filesystem types, without touching them. Default: none. */
  excludeTypes?: readonly string[] | undefined;
}

/** The volume holding a path: the mount, completed from the mount table, with the add-on's measurements. */
export interface VolumeInfo {
  /** Mount point of the mount that holds the path. */
  mountPoint: string;
  /** Filesystem label, read from the device now (libblkid's probe), or where this process may not open it from udev's record of the device as it is now; null when there is none or it cannot be read (see `identityError`). */
  label: string | null;
  /** Filesystem type, from the mount table ("ext4", "btrfs", "fuse.sshfs", ...). */
  fstype: string;
  /** Total size in bytes; null when the volume was not measured (a skipped network volume, or a failed entry of listVolumes). */
  size: number | null;
  /** Bytes in use; null when `size` is. */
  used: number | null;
  /** Bytes available to unprivileged users; null when `size` is. */
  available: number | null;
  /** Filesystem UUID, as `label`; null for filesystems without a block device, or when it cannot be read (see `identityError`). */
  uuid: string | null;
  /** UUID of the btrfs subvolume holding the path; present only on btrfs. */
  subvolumeUuid?: string;
  /** ZFS filesystem id; present only on ZFS. */
  fsid?: string;
  /** Mount source from the mount table: the device, "host:/export", ... */
  mountFrom: string;
  /** Always null. */
  mountName: null;
  /** URI of a network volume ("nfs://host/export", "smb://host/share", "sftp://user@host/path"); null otherwise, and for network types without a usual scheme. */
  uri: string | null;
  /** "" normally; "skipped network volume" when skipNetworkVolumes answered from the mount table; "Blkid warning: ..." when libblkid could not be used. */
  status: string;
  /** Present, and true, only on a network filesystem. */
  remote?: true;
  /** Host of a network volume's source; null otherwise or when the source names none (9p). */
  remoteHost: string | null;
  /** Export, share or path of a network volume's source; null otherwise or when it has none. */
  remoteShare: string | null;
  /** True for kernel and pseudo filesystems and the system's own trees (/proc, /sys, /dev, /boot, ...). */
  isSystemVolume: boolean;
  /** True when the mount or its superblock is read-only. */
  isReadOnly: boolean;
  /** Inodes in all (statvfs f_files, as `df -i` shows it); 0 on filesystems that report none (btrfs, many pseudo filesystems); null when `size` is. */
  inodes: number | null;
  /** Inodes in use (f_files - f_ffree); null when `size` is. */
  inodesUsed: number | null;
  /** Free inodes (f_ffree); null when `size` is. */
  inodesFree: number | null;
  /** Present only when the block device could not be read for `uuid` and `label` (both then null), and no current udev record stood in: "EACCES" for a device this process may not open, `syscall` "open" or "read", `path` the device node. Never an older value instead. */
  identityError?: SystemError;
}

/** An entry of {@link listVolumes}. */
export interface ListedVolume extends VolumeInfo {
  /** Present only when this volume could not be read: the error getVolumeInfo would have rejected with (its `path` the mount point); capacity is then null. */
  error?: SystemError;
}

/** How {@link getVolumeInfo} rejects when the system fails or the call times out, and the `error` of a failed {@link ListedVolume}: shaped like Node's fs errors. */
export interface SystemError extends Error {
  /** "ENOENT", "EACCES", "ENOTDIR", "ELOOP", "ETIMEDOUT", "EXDEV" (the path is on a mount of another mount namespace), ... */
  code: string;
  /** Negative errno, as in `os.constants.errno` negated. */
  errno: number;
  /** The call that failed ("realpath" for resolving the path, "open", "fstatvfs", "statx", "read" for the mount table); absent on a timeout (`code: "ETIMEDOUT"`), which may hit any step. */
  syscall?: string;
  /** The path concerned; on a timeout, the mount point. */
  path: string;
  /** On a timeout: the mount-table entry of the mount that did not answer (`{ id: 0, mountPoint: "/" }` for a root the table does not show). */
  mount?: Mount;
}

/** Resolves with the capacity and identity of the filesystem holding `mountPoint`; throws a TypeError at once on bad options, rejects with a plain Error on failure. */
export function getVolumeMetadata(options: VolumeMetadataOptions): Promise<VolumeMetadata>;
/** Turns the timestamped trace on standard error on or off. */
export function setDebugLogging(enabled: boolean): void;
/** Sets the free-text prefix of trace lines ("" removes it). */
export function setDebugPrefix(prefix: string): void;
/**
 * Resolves with the mount table of this process, in /proc/self/mountinfo's order, or with that of the host view asked
 * for; rejects with a {@link SystemError} (`syscall` "read", `path` "/proc/self/mountinfo"; for a host view, `syscall`
 * "open" and the path of its table) when the table cannot be read.
 */
export function getMounts(options?: HostViewOptions): Promise<Mount[]>;
/**
 * Resolves with the volume holding `path` (a file or directory anywhere inside it; a string, a Buffer (or Uint8Array) of the
 * path's bytes, or a `file:` URL): the mount the kernel names for the opened path, not the one its text suggests.
 * Rejects with a TypeError or RangeError (`code` "ERR_INVALID_ARG_TYPE", "ERR_INVALID_ARG_VALUE", "ERR_OUT_OF_RANGE")
 * on bad arguments, a {@link SystemError} when the system fails or, with `code: "ETIMEDOUT"`, after `timeoutMs`, and an
 * AbortError when `signal` aborts. Never throws.
 */
export function getVolumeInfo(path: string | Uint8Array | URL, options?: VolumeInfoOptions): Promise<VolumeInfo>;
/** Resolves with every mounted volume, in mount-table order; a volume that fails is listed with its `error`. Rejects only on bad arguments, an abort, or (as {@link getMounts}) a mount table that cannot be read. */
export function listVolumes(options?: ListVolumesOptions): Promise<ListedVolume[]>;

/** Options of {@link watchVolumes}. A key given as `undefined` counts as not given. */
export interface WatchVolumesOptions extends ListVolumesOptions {
  /** For measuring each mounted, remounted or moved volume. Default 5000; 0 means no limit. */
  timeoutMs?: number | undefined;
  /** Report network volumes from the mount table without touching them (status "skipped network volume", capacity null). Default false. */
  skipNetworkVolumes?: boolean | undefined;
  /** Report system volumes too. Default false. */
  includeSystem?: boolean | undefined;
  /** Closes the watcher when aborted; a loop over it then throws an AbortError. */
  signal?: AbortSignal | undefined;
  /** Whether the watcher keeps the process running, as fs.watch's option. Default true. */
  persistent?: boolean | undefined;
  /** How many changes a loop over the watcher may fall behind by (buffered until it takes them), as fs.promises.watch's option: an integer >= 1. Default 2048. */
  maxQueue?: number | undefined;
  /**
   * What a change that finds a loop's buffer full does, as fs.promises.watch's option: "ignore" drops it (a process
   * warning, code "ZAVOLT_WATCH_QUEUE_OVERFLOW", says so once per loop); "throw" empties the buffer and the loop throws
   * an Error with code "ERR_ZAVOLT_WATCH_QUEUE_OVERFLOW" (which closes the watcher). The 'change' event is never
   * dropped. Default "ignore".
   */
  overflow?: 'ignore' | 'throw' | undefined;
}

/** A change of the mounted volumes. */
export interface VolumeChange {
  /** "mount", "unmount", "remount" (the same mount with other options or read-only state), "move" (the same mount at a new mount point). */
  type: 'mount' | 'unmount' | 'remount' | 'move';
  /** The volume's record now; for "unmount" the last one known, capacity null. A volume that failed or timed out has null capacity and `error`. */
  volume: ListedVolume;
  /** The record before the change: present for "remount" and "move" only (capacity null for a mount that was there before the watch began). */
  previous?: ListedVolume;
}

/** Watches the mount table: an EventEmitter of 'change' (a {@link VolumeChange}), 'error' and 'close', and an async iterable of the same changes. */
export interface VolumeWatcher extends AsyncIterable<VolumeChange> {
  on(event: 'change', listener: (change: VolumeChange) => void): this;
  on(event: 'error', listener: (error: SystemError) => void): this;
  on(event: 'close', listener: () => void): this;
  once(event: 'change', listener: (change: VolumeChange) => void): this;
  once(event: 'error', listener: (error: SystemError) => void): this;
  once(event: 'close', listener: () => void): this;
  off(event: 'change' | 'error' | 'close', listener: (...args: any[]) => void): this;
  addListener(event: 'change' | 'error' | 'close', listener: (...args: any[]) => void): this;
  removeListener(event: 'change' | 'error' | 'close', listener: (...args: any[]) => void): this;
  /** Stops watching: no change follows, measurements under way are given up, loops over the watcher end. */
  close(): void;
  /** The watcher keeps the event loop alive (the default unless `persistent: false`). */
  ref(): this;
  /** The watcher no longer keeps the event loop alive. */
  unref(): this;
  /** Resolves with the volumes now, as {@link listVolumes} gives them with the watcher's options. */
  volumes(): Promise<ListedVolume[]>;
  /**
   * An async generator of the changes from the loop's start (its first `next()`) on, buffered while the loop is busy, up
   * to `maxQueue` (see `overflow`); it ends when the watcher closes and throws the watcher's error, or an AbortError when
   * the signal closed it. Leaving the loop (break, return, throw) closes the watcher.
   */
  [Symbol.asyncIterator](): AsyncGenerator<VolumeChange, void, undefined>;
}

/**
 * Watches the mounted volumes: returns at once; throws a TypeError or RangeError (`code` "ERR_INVALID_ARG_TYPE",
 * "ERR_INVALID_ARG_VALUE", "ERR_OUT_OF_RANGE") on bad options. The table at the start is not reported: a mount or
 * unmount that returned before the call is part of it, never a change.
 */
export function watchVolumes(options?: WatchVolumesOptions): VolumeWatcher;

/** Options of the metrics (zavolt/prometheus, `zavolt --metrics`). A key given as `undefined` counts as not given. */
export interface MetricsOptions extends HostViewOptions {
  /** For each volume of a collection, counted from its start; 0 means no limit. Default 5000. */
  timeoutMs?: number | undefined;
  /** Leave network filesystems out, without touching them. Default false. */
  skipNetworkVolumes?: boolean | undefined;
  /** Every mount, without node_exporter's default exclusions of mount points and filesystem types. Default false. */
  all?: boolean | undefined;
  /** Only these filesystem types (a type named here is reported even where node_exporter's defaults leave it out). */
  types?: string[] | undefined;
  /** Not these filesystem types. */
  excludeTypes?: string[] | undefined;
}

/** What {@link registerVolumeMetrics} registered. */
export interface VolumeMetrics {
  /** Takes the gauges out of the registry again and stops the mount watch. */
  close(): void;
}

/** The registry methods zavolt/prometheus uses: a prom-client `Registry`. */
export interface MetricsRegistry {
  registerMetric(metric: any): void;
  removeSingleMetric(name: string): void;
}

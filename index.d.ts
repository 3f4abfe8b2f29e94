export interface VolumeMetadataOptions {
  /** Path of the mounted filesystem (any path inside it, or a file on it). */
  mountPoint: string;
  /** Milliseconds, 0 to 86400000; carried with the request. Default 5000. */
  timeoutMs?: number;
  /** Block device whose UUID and label are read through libblkid. */
  device?: string;
  /** "btrfs" adds subvolumeUuid, "zfs" adds fsid; anything else adds nothing. */
  fstype?: string;
  /** Carried with the request. Default false. */
  skipNetworkVolumes?: boolean;
}

export interface VolumeMetadata {
  label: string | null;
  fstype: string | null;
  /** Bytes. */
  size: number;
  /** Bytes, counting blocks reserved for the superuser as free. */
  used: number;
  /** Bytes available to unprivileged users. */
  available: number;
  uuid: string | null;
  subvolumeUuid?: string;
  fsid?: string;
  mountFrom: string | null;
  mountName: string | null;
  uri: string | null;
  /** "" or "Blkid warning: ..." when the device lookup failed. */
  status: string;
  remote?: true;
  remoteHost: string | null;
  remoteShare: string | null;
  isSystemVolume: boolean;
  isReadOnly: boolean;
  volumeRole?: string;
}

/** Resolves with the capacity and identity of the filesystem holding `mountPoint`. */
export function getVolumeMetadata(options: VolumeMetadataOptions): Promise<VolumeMetadata>;
/** Turns the timestamped trace on standard error on or off. */
export function setDebugLogging(enabled: boolean): void;
/** Sets the free-text prefix of trace lines ("" removes it). */
export function setDebugPrefix(prefix: string): void;

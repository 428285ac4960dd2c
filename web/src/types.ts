// Shapes of the local JSON API under /api, as the server answers them.

export type PlatformId =
  | 'bilibili' | 'xiaohongshu' | 'douyin' | 'kuaishou' | 'weibo'
  | 'zhihu' | 'xiaoyuzhou' | 'youtube' | 'tiktok' | 'cctv';

export interface Creator {
  id: number;
  name: string;
  note: string;
  created_at: string;
}

export interface Account {
  id: number;
  creator_id: number;
  platform: PlatformId;
  platform_uid: string;
  display_name: string;
  enabled: boolean;
  last_fetched_at: string | null;
}

export interface Item {
  id: number;
  account_id: number;
  creator_id: number;
  creator_name: string;
  platform: PlatformId;
  platform_uid: string;
  title: string;
  url: string;
  cover_url: string;
  duration_sec: number | null;
  published_at: string;
  is_read: boolean;
  transcript_status: string;
  transcript_source: string;
  transcript_text: string;
  // Search answers only: where the words stand, as HTML with the words in <mark>, all else escaped.
  snippet?: string;
}

export interface AddByUrlResult {
  ok: boolean;
  platform: PlatformId;
  account_id: string;
  creator_id: number;
  account_local_id: number;
  name: string;
}

export interface FetchLogEntry {
  ts: string;
  account_id: number;
  platform: PlatformId;
  platform_uid: string;
  creator_name: string;
  new_items: number;
  error: string;
  ok: boolean;
}

export interface InProgress {
  account_id: number;
  platform: PlatformId;
  creator_name: string;
  started_at: number;
}

export interface FetchStatus {
  in_progress: InProgress[];
  in_progress_count: number;
  max_parallel: number;
  recent: FetchLogEntry[];
}

export interface FetchRunResult {
  results: Record<string, number>;
}

export interface AccountFetchResult {
  account_id: number;
  new_items: number;
}

export interface Settings {
  asr: {
    mode: string;
    provider: string;
    api_key: string;
    language: string;
    auto_run: boolean;
    has_key: boolean;
  };
  cloud_endpoint: string;
  has_cloud_token: boolean;
  keepalive?: { auto_start?: boolean };
  schedule: { enabled: boolean; start_hour: number; end_hour: number };
  browser_path: string;
  /** Present when the stored settings file cannot be read (the view then shows defaults). */
  load_error?: string;
  /** Where an unreadable settings file was kept before a save replaced it. */
  unreadable_settings_kept_as?: string;
  [key: string]: unknown;
}

export interface DetectedBrowser {
  name?: string;
  path?: string;
  [key: string]: unknown;
}

export interface BrowsersDetect {
  detected: DetectedBrowser[];
  current: string;
}

export interface LoginRow {
  platform: PlatformId;
  profile_exists: boolean;
  last_failure_ts: number | null;
  deep_checked_at: number | null;
  status?: string;
}

export interface LoginStatusAnswer {
  platforms: LoginRow[];
  summary: Record<string, number>;
}

export interface LoginStartAnswer {
  ok: boolean;
  started?: boolean;
  already_running?: boolean;
  platform: string;
}

export interface DeepCheckAnswer {
  platform: string;
  status: string;
  detail: string;
}

export interface DiagnoseAnswer {
  text: string;
  raw: unknown[];
}

export interface PoolInstance {
  platform: string;
  idle_seconds: number;
  pid: number | null;
  alive: boolean;
}

export interface PoolStats {
  platforms_active: number;
  instances: PoolInstance[];
}

export interface TimelineCounts {
  unread: number;
  by_platform: Record<string, number>;
  by_creator: Record<string, number>;
  by_account: Record<string, number>;
}

export interface ReadAllAnswer {
  ok: boolean;
  ids: number[];
}

export interface FetchRun {
  running: boolean;
  total: number;
  done: number;
  failed: number;
  new_items: number;
  started_at: number;
  finished_at: number | null;
}

export interface FetchProgress {
  run: FetchRun | null;
}

export interface CloudStatus {
  configured: boolean;
  connected: boolean;
  endpoint: string;
  is_local_endpoint: boolean;
  has_token: boolean;
  last_pushed_at: string | null;
  last_cloud_ok_at: number | null;
  cloud_stale_sec: number;
  cloud_last_error: string;
  auth_failed: boolean;
  pushed_count: number;
  pending_count: number;
  warnings: unknown[];
  plan: string | null;
}

export interface CloudTestAnswer {
  endpoint_ok: boolean;
  token_ok: boolean;
  message: string;
  user?: Record<string, unknown>;
}

export interface CloudCredits {
  configured: boolean;
  balance_cny: number;
  total_contributed_cny: number;
  total_redeemed_cny: number;
  rate_per_min: number;
}

export interface PendingItem {
  id: number;
  platform: PlatformId;
  platform_item_id: string;
  title: string;
  transcript_source: string;
  transcript_len: number;
}

export interface PendingAnswer {
  count: number;
  items: PendingItem[];
}

export interface PushRunAnswer {
  pushed: number;
  cloud_response: Record<string, unknown> | null;
  backoff?: boolean;
  skipped_no_config?: boolean;
  auth_error?: boolean;
  transient?: boolean;
  poison_skipped?: number;
}

export interface UpdateStatus {
  current: string;
  latest: string;
  min_supported: string;
  download_url: string;
  update_available: boolean;
  below_min: boolean;
}

export interface PairState {
  active: boolean;
  code: string;
  pair_url: string;
  status: 'idle' | 'waiting' | 'confirmed' | 'expired' | 'error';
  message: string;
  started_at: number;
}

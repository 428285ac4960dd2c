import type { PlatformId } from './types';

export interface PlatformInfo {
  id: PlatformId;
  name: string;
  short: string;
  color: string;
}

// In the server's own order of supported platforms.
export const PLATFORMS: PlatformInfo[] = [
  { id: 'bilibili', name: '哔哩哔哩', short: 'B站', color: '#c2466a' },
  { id: 'xiaohongshu', name: '小红书', short: '小红书', color: '#d91a36' },
  { id: 'douyin', name: '抖音', short: '抖音', color: '#1f1f2e' },
  { id: 'kuaishou', name: '快手', short: '快手', color: '#c43e00' },
  { id: 'weibo', name: '微博', short: '微博', color: '#e6162d' },
  { id: 'zhihu', name: '知乎', short: '知乎', color: '#0066ff' },
  { id: 'xiaoyuzhou', name: '小宇宙', short: '小宇宙', color: '#7c4dff' },
  { id: 'youtube', name: 'YouTube', short: 'YouTube', color: '#d60000' },
  { id: 'tiktok', name: 'TikTok', short: 'TikTok', color: '#007a7e' },
  { id: 'cctv', name: '央视', short: '央视', color: '#c8102e' },
];

const BY_ID = new Map(PLATFORMS.map((p) => [p.id as string, p]));

export function platformInfo(id: string): PlatformInfo {
  return BY_ID.get(id) ?? { id: id as PlatformId, name: id, short: id, color: '#64748b' };
}

export const platformName = (id: string) => platformInfo(id).name;

// Platforms whose login is made through the QR-code flow.
export const LOGIN_PLATFORMS = ['bilibili', 'xiaohongshu', 'douyin', 'kuaishou', 'weibo', 'zhihu', 'youtube', 'tiktok'];

// Database times are UTC without a zone ("YYYY-MM-DD HH:MM:SS"); published times are ISO 8601 with an
// offset. Both come out as a Date, or null when empty or unreadable.
export function parseTime(text: string | null | undefined): Date | null {
  if (!text) return null;
  let t = text.trim();
  if (/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}(:\d{2})?$/.test(t)) t = t.replace(' ', 'T') + 'Z';
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function relativeTime(d: Date | null, now: number = Date.now()): string {
  if (!d) return '时间未知';
  const s = Math.round((now - d.getTime()) / 1000);
  if (s < 45) return '刚刚';
  const m = Math.round(s / 60);
  if (m < 60) return `${m} 分钟前`;
  const h = Math.round(s / 3600);
  if (h < 24) return `${h} 小时前`;
  const days = Math.round(s / 86400);
  if (days < 30) return `${days} 天前`;
  const months = Math.round(days / 30);
  if (months < 12) return `${months} 个月前`;
  return `${Math.round(days / 365)} 年前`;
}

export function absoluteTime(d: Date | null): string {
  if (!d) return '';
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function fromUnix(sec: number | null | undefined): Date | null {
  return sec == null ? null : new Date(sec * 1000);
}

// A length of 1 second is the server's mark for "video, length not known yet": nothing to show.
export function formatDuration(sec: number | null | undefined): string {
  if (sec == null || sec <= 1) return '';
  const h = Math.floor(sec / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const s = Math.floor(sec % 60);
  const p = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${p(m)}:${p(s)}` : `${m}:${p(s)}`;
}

export function formatElapsed(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  if (s < 60) return `${s} 秒`;
  return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
}

export type Tone = 'ok' | 'warn' | 'bad' | 'muted' | 'info';

const TRANSCRIPT_SOURCES: Record<string, string> = {
  subtitle: '字幕',
  cloud_shared: '云端共享',
  asr_user_key: '自有密钥识别',
  asr_pack: '云端识别',
};

export function transcriptState(status: string, source: string): { text: string; tone: Tone } {
  switch (status) {
    case 'pending':
      return { text: '待转写', tone: 'muted' };
    case 'done':
      return { text: `已转写${TRANSCRIPT_SOURCES[source] ? '·' + TRANSCRIPT_SOURCES[source] : ''}`, tone: 'ok' };
    case 'failed':
      return { text: '转写出错', tone: 'bad' };
    case 'unsupported':
      return { text: '不支持转写', tone: 'muted' };
    case 'no_subtitle':
      if (source === 'lazy_pending') return { text: '无字幕·未自动识别', tone: 'muted' };
      if (source === 'asr_pack_quota_blocked') return { text: '无字幕·额度受限', tone: 'warn' };
      return { text: '无字幕', tone: 'muted' };
    case 'asr_failed':
      if (source === 'asr_skipped_too_long') return { text: '过长未识别', tone: 'warn' };
      return { text: '识别失败', tone: 'bad' };
    case 'asr_queued':
      return { text: '云端识别中', tone: 'info' };
    case '':
    case undefined:
      return { text: '待转写', tone: 'muted' };
    default:
      return { text: status, tone: 'info' };
  }
}

// The transcript's state as a sentence for the detail view: where the text came from, or why there is
// none and what would get one.
export function transcriptExplain(status: string, source: string): string {
  const key = `${status}/${source}`;
  const SENTENCES: Record<string, string> = {
    'done/subtitle': '文字来自平台自带的字幕。',
    'done/asr_user_key': '文字由语音识别得到（用你自己的 DashScope 密钥）。',
    'done/asr_pack': '文字由云端识别包识别得到。',
    'done/cloud_shared': '文字来自云端：别的用户已经转写过这条内容。',
    'no_subtitle/no_subtitle': '平台没有字幕，语音识别没有开启。可在「设置 → 语音识别」里开启。',
    'no_subtitle/lazy_pending': '平台没有字幕；新内容不会自动识别。点「转写」可以现在识别。',
    'no_subtitle/asr_pack_quota_blocked': '平台没有字幕，云端识别额度不足，没有识别。',
    'asr_failed/asr_skipped_too_long': '内容太长，没有自动识别。',
    'asr_failed/asr_user_key_extract_failed': '没能取出音频（平台可能需要登录，或拒绝了下载）。',
    'asr_failed/asr_pack_extract_failed': '没能取出音频（平台可能需要登录，或拒绝了下载）。',
    'asr_failed/asr_user_key_provider_failed': '语音识别服务没有成功：请检查「设置 → 语音识别」里的密钥。',
    'asr_failed/asr_pack_cloud_failed': '云端识别没有成功，可以稍后重试。',
    'asr_failed/asr_pack_quota_exceeded': '云端识别额度已用完。',
    'asr_queued/asr_pack_queued': '已交给云端识别，完成后这里会自动更新。',
    'failed/subtitle_error': '读取字幕时出错，可以重试。',
    'failed/unexpected_error': '处理时出了意外错误，可以重试；一再出现请看日志。',
    'unsupported/unsupported': '这个平台的内容不支持转写。',
    'unsupported/no_audio_support': '这个平台的内容取不到音频，不支持转写。',
  };
  if (SENTENCES[key]) return SENTENCES[key];
  if (status === 'pending' || !status) return '还没有处理：后台任务会按顺序处理，也可以点「转写」马上处理。';
  return `转写状态：${transcriptState(status, source).text}。`;
}

export function loginState(status: string | undefined): { text: string; tone: Tone; hint: string } {
  switch (status ?? 'no_profile') {
    case 'ok':
      return { text: '已登录', tone: 'ok', hint: '登录有效，可以正常抓取。' };
    case 'expired':
      return { text: '登录已失效', tone: 'bad', hint: '请点「重新登录」扫码。' };
    case 'unknown':
      return { text: '状态未确认', tone: 'warn', hint: '有登录资料，但近期未验证；可做一次深度检测。' };
    case 'no_profile':
      return { text: '未登录过', tone: 'bad', hint: '还没有这个平台的登录资料，请扫码登录。' };
    case 'no_login_needed':
      return { text: '无需登录', tone: 'muted', hint: '公开内容，直接抓取。' };
    case 'suspect':
      return { text: '登录可疑', tone: 'warn', hint: '最近的结果不太对劲，建议深度检测。' };
    case 'error':
      return { text: '检测出错', tone: 'bad', hint: '' };
    default:
      return { text: status as string, tone: 'info', hint: '' };
  }
}

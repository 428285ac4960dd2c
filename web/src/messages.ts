// What the user reads when something goes wrong. The server's answers keep their own exact texts (other
// clients rely on them); here the known ones become Chinese sentences that say what to do, and anything
// unknown is shown under a Chinese heading with the server's raw text folded away beneath it.
import { ApiError } from './api';
import { platformName } from './format';

export interface UserMessage {
  // Chinese, one or two sentences: what happened and what to do.
  text: string;
  // The server's own words, for a report; shown folded.
  raw?: string;
  // Where the fix is, when there is a place for it in the UI.
  href?: string;
  hrefLabel?: string;
}

export function isUserMessage(x: unknown): x is UserMessage {
  return typeof x === 'object' && x !== null && typeof (x as UserMessage).text === 'string' && !(x instanceof Error);
}

interface Rule {
  test: RegExp;
  make: (m: RegExpMatchArray) => Omit<UserMessage, 'raw'>;
}

const RULES: Rule[] = [
  {
    test: /^account already exists: ([a-z]+)\/(.+)$/,
    make: (m) => ({
      text: `这个账号已经订阅过了：${platformName(m[1])} ${m[2]}。`,
      href: `/subscriptions?q=${encodeURIComponent(m[2])}`,
      hrefLabel: '去订阅列表查看',
    }),
  },
  {
    test: /^creator (\d+) not found$/,
    make: () => ({ text: '这位创作者已不存在（可能刚被删除），请刷新订阅列表后再试。' }),
  },
  { test: /^creator not found$/, make: () => ({ text: '这位创作者已不存在，请刷新页面。' }) },
  { test: /^account not found$/, make: () => ({ text: '这个账号已不存在（可能刚被删除），请刷新页面。' }) },
  { test: /^item not found$/, make: () => ({ text: '这条内容已不存在（可能随订阅一起被删除），请刷新时间线。' }) },
  {
    test: /^[Uu]nsupported platform: (.*)$/,
    make: (m) => ({ text: `不支持的平台「${m[1]}」。请从列表里选择平台。` }),
  },
  {
    test: /^platform '(.*)' not in allowed list/,
    make: (m) => ({ text: `数据库还不认识平台「${m[1]}」。请退出并重新启动 tarnwicket，让它升级数据库后再试。` }),
  },
  {
    test: /^asr\.api_key required when mode=user_key/,
    make: () => ({ text: '选择「自有密钥识别」时需要填写语音识别的 API Key。' }),
  },
  {
    test: /^asr\.mode must be one of/,
    make: () => ({ text: '识别方式无效，请在「关闭 / 自有密钥 / 云端识别」中选择一种。' }),
  },
  {
    test: /^asr\.provider must be one of/,
    make: () => ({ text: '自有密钥识别目前只支持阿里云 DashScope。' }),
  },
  {
    test: /^cloud_endpoint required when mode=cloud_pack/,
    make: () => ({ text: '使用云端识别前，请先连接云端（设置里的云端地址）。' }),
  },
  { test: /^browser_path must be a string/, make: () => ({ text: '浏览器路径必须是文字。' }) },
  {
    test: /^db integrity error: (.*)$/,
    make: () => ({ text: '数据库拒绝了这次写入。请刷新后再试；如果一再出现，请附上详细信息反馈。' }),
  },
  { test: /disk is full|磁盘已满|No space left/i, make: () => ({ text: '磁盘已满，写不进去了。请清理磁盘空间后再试，数据没有丢失。' }) },
  { test: /^host not allowed$/, make: () => ({ text: '请求的地址不被允许。请用 http://127.0.0.1 打开界面。' }) },
  {
    test: /^cross-origin request refused$/,
    make: () => ({ text: '来自其他网站的请求被拒绝了。请直接在 tarnwicket 的页面里操作。' }),
  },
];

// Texts the server already writes in Chinese for the user (login, cloud, recognition): shown as they are.
const CHINESE = /[\u4e00-\u9fff]/;

function fromStatus(status: number): string {
  if (status === 0) return '连不上本地服务。请确认 tarnwicket 还在运行（托盘里的图标），界面会自动重试。';
  if (status === 404) return '要找的内容不存在，可能已被删除。请刷新页面。';
  if (status === 409) return '这个操作和正在进行的另一个操作冲突了，请稍后再试。';
  if (status === 413) return '提交的内容太大了。';
  if (status === 422) return '填写的内容不符合要求，请检查后再试。';
  if (status === 507) return '磁盘已满，写不进去了。请清理磁盘空间后再试，数据没有丢失。';
  if (status >= 500) return '本地服务出了问题，这次操作没有完成。请稍后再试；如果一再出现，请附上详细信息反馈。';
  return '请求没有成功，请稍后再试。';
}

// One message for any failure of a request: the known server texts in Chinese, the rest under the
// heading with the raw text kept for a report.
export function messageFor(e: unknown, heading?: string): UserMessage {
  const status = e instanceof ApiError ? e.status : -1;
  const raw = e instanceof Error ? e.message : String(e);
  const detail = e instanceof ApiError ? e.detail : raw;
  for (const r of RULES) {
    const m = detail.match(r.test);
    if (m) return { ...r.make(m), raw: detail };
  }
  if (status === 0) return { text: fromStatus(0), raw };
  if (status === 422 && e instanceof ApiError && e.fields.length)
    return { text: `${e.fields.join('；')}。请检查后再试。`, raw: detail };
  if (CHINESE.test(detail) && status !== -1) return { text: detail };
  if (status >= 0) return { text: fromStatus(status), raw: detail || undefined };
  return { text: heading ? `${heading}。` : '出了点问题。', raw };
}

// One failed fetch in words: which account, and why, with what to do where we know it. The log keeps
// the source's own text; this is what the tables and banners show.
const FETCH_RULES: { test: RegExp; text: (platform: string) => string }[] = [
  {
    test: /login|log in|re-login|未登录|登录已过期|重新登录|cookie/i,
    text: (p) => `${p}的登录已失效，请到「登录」页重新登录后再抓取。`,
  },
  {
    test: /captcha|verify|verification|risk|blocked|风控|验证码|人机验证|安全验证/i,
    text: (p) => `${p}要求人工验证（验证码或安全检查）。请到「登录」页打开浏览器完成验证，稍后再试。`,
  },
  { test: /timed? ?out|timeout|超时/i, text: (p) => `${p}响应超时，下次抓取会再试。` },
  {
    test: /could not resolve|connection refused|couldn't connect|network|无法连接|网络/i,
    text: (p) => `连不上${p}，请检查网络，下次抓取会再试。`,
  },
  { test: /HTTP (4\d\d|5\d\d)|status (4\d\d|5\d\d)/i, text: (p) => `${p}返回了错误，下次抓取会再试。` },
];

export function fetchFailureText(e: { platform: string; error: string; creator_name?: string; platform_uid?: string }): string {
  const p = platformName(e.platform);
  for (const r of FETCH_RULES) if (r.test.test(e.error)) return r.text(p);
  return CHINESE.test(e.error) ? e.error : `抓取失败：${e.error || '原因不明'}`;
}

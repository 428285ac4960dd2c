// The one door to the local server: every call goes through `api`, and every failure comes back as an
// ApiError whose message is what the user should read (the server's own `detail` whenever it sent one).

export class ApiError extends Error {
  readonly status: number;
  // The server's own text (its `detail`), exactly as sent; `message` may add a fallback around it.
  readonly detail: string;
  // For a 422: each failed field in Chinese ("名称：不能为空").
  readonly fields: string[];
  constructor(status: number, message: string, detail?: string, fields: string[] = []) {
    super(message);
    this.status = status;
    this.detail = detail ?? message;
    this.fields = fields;
    this.name = 'ApiError';
  }
}

const FIELD_NAMES: Record<string, string> = {
  name: '名称',
  note: '备注',
  platform: '平台',
  platform_uid: '账号 ID',
  display_name: '显示名',
  url: '地址',
  start_hour: '开始时间',
  end_hour: '结束时间',
  limit: '条数',
  api_key: 'API Key',
  mode: '识别方式',
  language: '语言',
  browser_path: '浏览器路径',
  up_to: '标记位置',
  ids: '内容编号',
  endpoint: '云端地址',
};

const ISSUE_TEXTS: Record<string, string> = {
  missing: '必须填写',
  string_too_short: '不能为空',
  string_too_long: '太长了',
  too_long: '太多了',
  int_parsing: '必须是整数',
  int_type: '必须是整数',
  bool_parsing: '必须是“是”或“否”',
  bool_type: '必须是“是”或“否”',
  string_type: '必须是文字',
  literal_error: '不在可选范围内',
  greater_than_equal: '太小了',
  less_than_equal: '太大了',
  json_invalid: '内容格式不对',
  list_type: '必须是列表',
};

// A 422's issues as Chinese "field: problem" texts; unknown parts fall back to the server's words.
function fieldIssues(detail: unknown): string[] {
  if (!Array.isArray(detail)) return [];
  return detail.map((e: ValidationEntry | string) => {
    if (typeof e === 'string') return e;
    const loc = Array.isArray(e?.loc) ? e.loc.filter((p) => p !== 'body' && p !== 'query' && p !== 'path') : [];
    const last = String(loc[loc.length - 1] ?? '');
    const field = FIELD_NAMES[last] ?? last;
    const what = (e?.type && ISSUE_TEXTS[e.type]) || e?.msg || '不符合要求';
    return field ? `${field}：${what}` : what;
  });
}

interface ValidationEntry {
  loc?: unknown[];
  msg?: string;
  type?: string;
}

// A 422 answer carries a list of failed fields; a 4xx/5xx answer a text. Anything else is shown raw
// rather than hidden, so the user can still report it.
export function detailText(detail: unknown): string {
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    const parts = detail.map((e: ValidationEntry | string) => {
      if (typeof e === 'string') return e;
      const msg = typeof e?.msg === 'string' ? e.msg : JSON.stringify(e);
      const loc = Array.isArray(e?.loc) ? e.loc.filter((p) => p !== 'body' && p !== 'query' && p !== 'path') : [];
      return loc.length ? `${loc.join('.')}: ${msg}` : msg;
    });
    return parts.join('；');
  }
  if (detail == null) return '';
  return JSON.stringify(detail);
}

function statusFallback(status: number): string {
  if (status === 404) return '接口不存在（404）：本地服务可能尚未提供此功能';
  if (status >= 500) return `服务器内部错误（${status}）`;
  return `请求失败（${status}）`;
}

export async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new ApiError(0, `无法连接本地服务：${(e as Error).message || e}`, String((e as Error).message || e));
  }
  const text = await res.text();
  let data: unknown = undefined;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = undefined;
    }
  }
  if (!res.ok) {
    const d = data && typeof data === 'object' ? (data as { detail?: unknown }).detail : undefined;
    let msg = detailText(d);
    if (res.status === 404 && msg === 'Not Found') msg = `${statusFallback(404)} — Not Found`;
    throw new ApiError(res.status, msg || statusFallback(res.status), detailText(d), fieldIssues(d));
  }
  if (data === undefined && text) throw new ApiError(res.status, `服务器返回了无法解析的内容：${text.slice(0, 120)}`);
  return data as T;
}

export const get = <T>(path: string) => api<T>('GET', path);
export const post = <T>(path: string, body?: unknown) => api<T>('POST', path, body);
export const put = <T>(path: string, body?: unknown) => api<T>('PUT', path, body);
export const del = <T>(path: string) => api<T>('DELETE', path);

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}

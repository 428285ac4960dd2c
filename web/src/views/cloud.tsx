import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, post } from '../api';
import { Chip, Empty, ErrorBox, Loading, Notice, PlatformBadge, Section, useAction, useLoad } from '../components';
import { absoluteTime, formatElapsed, fromUnix, parseTime, relativeTime } from '../format';
import { useNow } from '../store';
import type {
  CloudCredits,
  CloudStatus,
  CloudTestAnswer,
  PairState,
  PendingAnswer,
  PushRunAnswer,
  UpdateStatus,
} from '../types';

const yuan = (n: number) => `¥${(Number.isFinite(n) ? n : 0).toFixed(2)}`;

// A warning from the cloud may be a sentence or a record carrying one.
function warningText(w: unknown): string {
  if (typeof w === 'string') return w;
  if (w && typeof w === 'object') {
    const o = w as Record<string, unknown>;
    for (const k of ['message', 'text', 'detail', 'title']) if (typeof o[k] === 'string') return o[k] as string;
  }
  return JSON.stringify(w);
}

// What one push run came to, in words.
function pushText(r: PushRunAnswer): { tone: 'ok' | 'warn' | 'bad'; text: string } {
  if (r.skipped_no_config) return { tone: 'warn', text: '还没有连接云端，先在下面绑定。' };
  if (r.auth_error) return { tone: 'bad', text: '云端拒绝了 token：请重新绑定。' };
  if (r.backoff) return { tone: 'warn', text: '云端刚拒绝过 token，半小时内不再推送；重新绑定后即可推送。' };
  if (r.transient) return { tone: 'warn', text: '云端暂时不可用，稍后会自动重试。' };
  if (r.poison_skipped) return { tone: 'warn', text: `已推送 ${r.pushed} 条；${r.poison_skipped} 条被云端拒收，已跳过。` };
  if (!r.pushed) return { tone: 'ok', text: '没有待推送的内容。' };
  return { tone: 'ok', text: `已推送 ${r.pushed} 条。` };
}

function ConnectionCard({ status, now, onChanged }: { status: CloudStatus; now: number; onChanged: () => void }) {
  const [test, setTest] = useState<CloudTestAnswer | null>(null);
  const [pushed, setPushed] = useState<PushRunAnswer | null>(null);
  const runTest = useAction(async () => {
    setTest(null);
    setTest(await post<CloudTestAnswer>('/api/cloud/test'));
  });
  const pushNow = useAction(async () => {
    setPushed(null);
    setPushed(await post<PushRunAnswer>('/api/cloud/push?batch=50'));
    onChanged();
  });
  const okAt = fromUnix(status.last_cloud_ok_at);
  const lastPush = parseTime(status.last_pushed_at);
  const chip = status.connected
    ? { tone: 'ok' as const, text: '已连接' }
    : status.configured
      ? { tone: 'warn' as const, text: '已配置，未连上' }
      : { tone: 'muted' as const, text: '未连接' };
  const p = pushed ? pushText(pushed) : null;
  return (
    <Section
      title="云端连接"
      id="cloud-connection"
      actions={
        <>
          <button type="button" class="btn btn-small" disabled={runTest.running} onClick={() => void runTest.run()}>
            {runTest.running ? '测试中…' : '测试连接'}
          </button>
          <button
            type="button"
            class="btn btn-small btn-primary"
            disabled={pushNow.running || !status.configured}
            onClick={() => void pushNow.run()}
          >
            {pushNow.running ? '推送中…' : '立即推送'}
          </button>
        </>
      }
    >
      <div class="cloud-head">
        <Chip tone={chip.tone}>{chip.text}</Chip>
        {status.plan ? <span class="cloud-plan">套餐：{status.plan}</span> : null}
      </div>
      {!status.configured ? <p class="hint">这台电脑还没有绑定云端账号：绑定后，抓到的内容和已读记录会同步到云端。</p> : null}
      {status.auth_failed ? <Notice tone="bad">云端拒绝了这台电脑的 token（已失效或被禁用）。请在下面重新绑定。</Notice> : null}
      {status.cloud_last_error && !status.connected ? <Notice tone="warn">{status.cloud_last_error}</Notice> : null}
      {status.warnings.length ? (
        <ul class="cloud-warnings">
          {status.warnings.map((w, i) => (
            <li key={i}>{warningText(w)}</li>
          ))}
        </ul>
      ) : null}
      <dl class="facts">
        <dt>云端地址</dt>
        <dd>
          {status.endpoint ? <code>{status.endpoint}</code> : '未设置'}
          {status.is_local_endpoint ? <span class="muted">（本地地址：只有设置了 TARNWICKET_CLOUD_ENDPOINT 才会使用）</span> : null}
        </dd>
        <dt>最近联系</dt>
        <dd title={absoluteTime(okAt)}>{okAt ? relativeTime(okAt, now) : '从未'}</dd>
        <dt>已推送</dt>
        <dd>
          {status.pushed_count} 条{lastPush ? <span class="muted">（最近 {relativeTime(lastPush, now)}）</span> : null}
        </dd>
        <dt>待推送</dt>
        <dd>{status.pending_count} 条</dd>
      </dl>
      <ErrorBox error={runTest.error} title="测试失败" />
      <ErrorBox error={pushNow.error} title="推送失败" />
      {test ? <Notice tone={test.token_ok ? 'ok' : test.endpoint_ok ? 'warn' : 'bad'}>{test.message}</Notice> : null}
      {p ? <Notice tone={p.tone}>{p.text}</Notice> : null}
    </Section>
  );
}

function Pairing({ status, onPaired }: { status: CloudStatus | undefined; onPaired: () => void }) {
  const now = useNow(1000);
  const state = useLoad(() => get<PairState>('/api/cloud/pair/status'));
  const [endpoint, setEndpoint] = useState('');
  useEffect(() => {
    if (!endpoint && status?.endpoint) setEndpoint(status.endpoint);
  }, [status?.endpoint]);
  const s = state.data;
  const active = !!s?.active;
  // While the user confirms in the browser, look every two seconds.
  useEffect(() => {
    if (!active) return;
    const t = window.setInterval(() => void state.reload(), 2000);
    return () => window.clearInterval(t);
  }, [active]);
  useEffect(() => {
    if (s?.status === 'confirmed') onPaired();
  }, [s?.status]);
  const start = useAction(async () => {
    await post<PairState>('/api/cloud/pair/start', { endpoint: endpoint.trim() });
    await state.reload();
  });
  const cancel = useAction(async () => {
    await post<PairState>('/api/cloud/pair/cancel');
    await state.reload();
  });
  if (state.data === undefined && state.loading) return <Loading />;
  // A server built without pairing shows no form that cannot work.
  if (!s && isMissing(state.rawError)) return null;
  return (
    <Section title={status?.configured ? '重新绑定' : '绑定云端账号'} id="cloud-pair">
      <ErrorBox error={state.error} title="读取绑定状态失败" onRetry={() => void state.reload()} />
      {active && s ? (
        <div class="pair-wait" aria-live="polite">
          <p>在打开的网页里确认这个设备码（没有自动打开时点下面的链接）：</p>
          <p class="pair-code">{s.code}</p>
          <p>
            <a href={s.pair_url} target="_blank" rel="noopener noreferrer">
              打开配对页面
            </a>
            <span class="muted"> · 已等待 {formatElapsed(now / 1000 - s.started_at)}</span>
          </p>
          <Notice tone="info">
            <span class="spinner" aria-hidden="true" /> {s.message || '等待确认…'}
          </Notice>
          <button type="button" class="btn" disabled={cancel.running} onClick={() => void cancel.run()}>
            取消
          </button>
        </div>
      ) : (
        <form
          class="form pair-form"
          onSubmit={(e) => {
            e.preventDefault();
            void start.run();
          }}
        >
          <label class="field field-wide">
            <span class="label">云端地址</span>
            <input
              class="input"
              name="endpoint"
              type="text"
              inputMode="url"
              autoComplete="off"
              placeholder="https://…"
              value={endpoint}
              onInput={(e) => setEndpoint((e.target as HTMLInputElement).value)}
              required
            />
          </label>
          <div class="form-actions">
            <button type="submit" class="btn btn-primary" disabled={start.running || !endpoint.trim()}>
              {start.running ? '正在发起…' : '开始绑定'}
            </button>
          </div>
          <p class="hint field-wide">会在浏览器里打开云端的配对页面；确认设备码后，这台电脑就绑定到你的云端账号。</p>
        </form>
      )}
      <ErrorBox error={start.error} title="发起绑定失败" />
      <ErrorBox error={cancel.error} title="取消失败" />
      {!active && s && s.status !== 'idle' ? (
        <Notice tone={s.status === 'confirmed' ? 'ok' : 'bad'}>{pairStateText(s)}</Notice>
      ) : null}
      {!active && s && s.status === 'idle' && s.message ? <Notice tone="muted">{s.message}</Notice> : null}
    </Section>
  );
}

function pairStateText(s: PairState): string {
  if (s.message) return s.message;
  return { confirmed: '绑定成功。', expired: '设备码已过期，请重新发起。', error: '绑定没有成功，请重试。' }[s.status as string] ?? '';
}

function isMissing(e: unknown): boolean {
  return e instanceof ApiError && e.status === 404 && e.detail === 'Not Found';
}

function Credits({ configured }: { configured: boolean }) {
  const c = useLoad(() => get<CloudCredits>('/api/cloud/credits'), [configured]);
  if (!configured) return null;
  return (
    <Section title="贡献额度" id="cloud-credits">
      <ErrorBox error={c.error} title="读取额度失败" onRetry={() => void c.reload()} />
      {c.data ? (
        <dl class="facts">
          <dt>余额</dt>
          <dd class="credit-balance">{yuan(c.data.balance_cny)}</dd>
          <dt>累计贡献</dt>
          <dd>{yuan(c.data.total_contributed_cny)}</dd>
          <dt>已兑换</dt>
          <dd>{yuan(c.data.total_redeemed_cny)}</dd>
          <dt>识别单价</dt>
          <dd>¥{c.data.rate_per_min.toFixed(3)} / 分钟</dd>
        </dl>
      ) : c.loading ? (
        <Loading />
      ) : null}
    </Section>
  );
}

function Pending({ version, total }: { version: number; total: number }) {
  const p = useLoad(() => get<PendingAnswer>('/api/cloud/pending?limit=20'), [version]);
  return (
    <Section title={`待推送（共 ${total} 条${p.data && p.data.count < total ? `，列出最早的 ${p.data.count} 条` : ''}）`} id="cloud-pending">
      <p class="hint">还没有报告给云端的内容，最早发布的在前。推送任务每两分钟一次，也可以点「立即推送」。</p>
      <ErrorBox error={p.error} title="读取待推送列表失败" onRetry={() => void p.reload()} />
      {!p.data && p.loading ? <Loading /> : null}
      {p.data && p.data.items.length === 0 ? <Empty title="全部推送过了" /> : null}
      {p.data && p.data.items.length ? (
        <div class="table-wrap">
          <table class="table pending-table">
            <thead>
              <tr>
                <th scope="col">内容</th>
                <th scope="col">文字稿</th>
              </tr>
            </thead>
            <tbody>
              {p.data.items.map((it) => (
                <tr key={it.id}>
                  <td>
                    <PlatformBadge platform={it.platform} /> {it.title || it.platform_item_id}
                  </td>
                  <td class="nowrap">{it.transcript_len ? `${it.transcript_len} 字` : '无'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
    </Section>
  );
}

function Update() {
  const u = useLoad(() => get<UpdateStatus>('/api/update-status'));
  if (!u.data) return null;
  const d = u.data;
  if (!d.update_available && !d.below_min) return <p class="muted cloud-version">当前版本 {d.current}，已是最新。</p>;
  return (
    <Notice tone={d.below_min ? 'bad' : 'info'}>
      {d.below_min ? `当前版本 ${d.current} 已低于云端要求的最低版本 ${d.min_supported}，请尽快更新。` : `有新版本 ${d.latest}（当前 ${d.current}）。`}
      {d.download_url ? (
        <>
          {' '}
          <a href={d.download_url} target="_blank" rel="noopener noreferrer">
            下载
          </a>
        </>
      ) : null}
    </Notice>
  );
}

export function Cloud() {
  const now = useNow(5000);
  const [version, setVersion] = useState(0);
  const status = useLoad(() => get<CloudStatus>('/api/cloud/status'), [version]);
  // The connection changes by itself (heartbeat every minute): look again now and then.
  useEffect(() => {
    const t = window.setInterval(() => setVersion((v) => v + 1), 15000);
    return () => window.clearInterval(t);
  }, []);
  const bump = () => setVersion((v) => v + 1);
  return (
    <div class="view cloud">
      <h1 class="view-title">云端</h1>
      <Update />
      <ErrorBox error={status.error} title="读取云端状态失败" onRetry={() => void status.reload()} />
      {!status.data && status.loading ? <Loading /> : null}
      {status.data ? <ConnectionCard status={status.data} now={now} onChanged={bump} /> : null}
      <Pairing status={status.data} onPaired={bump} />
      {status.data ? <Credits configured={status.data.configured} /> : null}
      {status.data?.configured ? <Pending version={version} total={status.data.pending_count} /> : null}
    </div>
  );
}

import { useState } from 'preact/hooks';
import { get, post } from '../api';
import { Empty, ErrorBox, Loading, Notice, PlatformBadge, Section, useAction, useLoad } from '../components';
import { absoluteTime, formatElapsed, parseTime, relativeTime } from '../format';
import { fetchFailureText } from '../messages';
import { fetchMonitor, useFetchMonitor, useNow } from '../store';
import type { AccountFetchResult, FetchLogEntry, FetchRun } from '../types';

function LogTable({ rows, now, onRetry }: { rows: FetchLogEntry[]; now: number; onRetry?: (id: number) => void }) {
  return (
    <div class="table-wrap">
      <table class="table log-table">
        <thead>
          <tr>
            <th>时间</th>
            <th>账号</th>
            <th class="num">新增</th>
            <th>结果</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => {
            const t = parseTime(r.ts);
            return (
              <tr key={`${r.ts}-${r.account_id}-${i}`} class={r.ok ? '' : 'row-bad'}>
                <td class="nowrap log-time" title={absoluteTime(t)}>
                  {relativeTime(t, now)}
                </td>
                <td class="log-account">
                  <PlatformBadge platform={r.platform} /> {r.creator_name || r.platform_uid}
                </td>
                <td class="num log-new">
                  <span class="narrow-only">新增 </span>
                  {r.new_items}
                </td>
                <td class="log-result-cell">
                  <div class="log-result">
                    {r.ok ? (
                      <span class="ok-text">成功</span>
                    ) : (
                      <>
                        <span class="bad-text log-error" title={r.error}>
                          {fetchFailureText(r)}
                        </span>
                        {onRetry ? (
                          <button type="button" class="btn btn-small" onClick={() => onRetry(r.account_id)}>
                            重试
                          </button>
                        ) : null}
                      </>
                    )}
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

export function RunBar({ run }: { run: FetchRun }) {
  const pct = run.total > 0 ? Math.round((run.done / run.total) * 100) : 0;
  return (
    <div
      class={`run-bar${run.running ? ' running' : ''}`}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={run.total}
      aria-valuenow={run.done}
      aria-label="抓取进度"
    >
      <span style={{ width: `${pct}%` }} />
    </div>
  );
}

export function Fetching() {
  const monitor = useFetchMonitor();
  const now = useNow(1000);
  const [logLimit, setLogLimit] = useState(50);
  const logs = useLoad(() => get<FetchLogEntry[]>(`/api/fetch/logs?limit=${logLimit}`), [logLimit, monitor.version]);
  const [summary, setSummary] = useState<string | null>(null);
  const runAll = useAction(() => fetchMonitor.runAll());
  const retry = useAction(async (id: number) => {
    const r = await fetchMonitor.track(post<AccountFetchResult>(`/api/accounts/${id}/fetch`));
    setSummary(`账号 ${id}：新增 ${r.new_items} 条。`);
  });

  const s = monitor.status;
  const recent = s?.recent ?? [];
  const run = monitor.run;
  const runRows = monitor.runResults();
  const recentBad = recent.filter((r) => !r.ok).length;

  return (
    <div class="view fetching">
      <h1 class="view-title">抓取</h1>
      <Section
        title="抓取"
        id="fetch-run"
        actions={
          <button type="button" class="btn btn-primary" disabled={monitor.runActive} onClick={() => void runAll.run()}>
            {monitor.runActive ? '抓取中…' : '全部抓取'}
          </button>
        }
      >
        <p class="hint">抓取所有已启用的账号；单个账号可在「订阅」页抓取。手动抓取不受工作时段限制。</p>
        <ErrorBox error={runAll.error} title="抓取失败" />
        <ErrorBox error={retry.error} title="重试失败" />
        {summary ? <Notice tone="ok">{summary}</Notice> : null}
        {monitor.summary && !monitor.runActive ? <Notice tone={monitor.summary.tone}>{monitor.summary.text}</Notice> : null}
        {run ? (
          <div class="run-progress" aria-live="polite">
            <RunBar run={run} />
            <p class="muted run-line">
              {run.running ? '本轮' : '上一轮'}：已完成 {run.done} / {run.total}
              {run.failed ? `，失败 ${run.failed} 个` : ''}，新增 {run.new_items} 条
              {run.finished_at ? ` · ${relativeTime(new Date(run.finished_at * 1000), now)}结束` : ''}
            </p>
            {runRows.length ? <LogTable rows={runRows} now={now} onRetry={(id) => void retry.run(id)} /> : null}
          </div>
        ) : null}
      </Section>
      <Section title="进行中" id="fetch-progress">
        <ErrorBox error={monitor.error} title="读取抓取状态失败" onRetry={() => void monitor.poll()} />
        {!s && !monitor.error ? <Loading /> : null}
        {s ? (
          <>
            <p class="muted">
              {s.in_progress_count > 0
                ? `正在抓取 ${s.in_progress_count} 个账号（最多同时 ${s.max_parallel} 个）`
                : run?.running
                  ? `本轮抓取进行中，正在准备下一个账号（最多同时 ${s.max_parallel} 个）`
                  : `当前没有进行中的抓取（最多同时 ${s.max_parallel} 个）`}
            </p>
            {s.in_progress.length ? (
              <ul class="progress-list">
                {s.in_progress.map((p) => (
                  <li key={p.account_id} class="progress-item">
                    <span class="spinner" aria-hidden="true" />
                    <PlatformBadge platform={p.platform} />
                    <span class="progress-name">{p.creator_name || `账号 ${p.account_id}`}</span>
                    <span class="progress-elapsed">已用 {formatElapsed(now / 1000 - p.started_at)}</span>
                  </li>
                ))}
              </ul>
            ) : null}
          </>
        ) : null}
      </Section>
      <Section title={`最近结果${recent.length ? `（${recent.length} 条，失败 ${recentBad}）` : ''}`} id="fetch-recent">
        {!s ? <p class="muted">{monitor.error ? '抓取状态不可用。' : '加载中…'}</p> : null}
        {s && recent.length === 0 ? <Empty title="还没有抓取记录">点「全部抓取」试试。</Empty> : null}
        {recent.length ? <LogTable rows={recent.slice(0, 10)} now={now} onRetry={(id) => void retry.run(id)} /> : null}
      </Section>
      <Section
        title="抓取日志"
        id="fetch-log"
        actions={
          <>
            <select
              class="input input-small"
              value={String(logLimit)}
              onChange={(e) => setLogLimit(Number((e.target as HTMLSelectElement).value))}
              aria-label="显示条数"
            >
              <option value="50">最近 50 条</option>
              <option value="100">最近 100 条</option>
            </select>
            <button type="button" class="btn btn-small" onClick={() => void logs.reload()} disabled={logs.loading}>
              刷新
            </button>
          </>
        }
      >
        <p class="hint">日志只保存在内存中（最多 100 条），重启后清空。</p>
        <ErrorBox error={logs.error} title="日志加载失败" onRetry={() => void logs.reload()} />
        {!logs.data && logs.loading ? <Loading /> : null}
        {logs.data && logs.data.length === 0 ? <Empty title="日志为空" /> : null}
        {logs.data && logs.data.length ? <LogTable rows={logs.data} now={now} onRetry={(id) => void retry.run(id)} /> : null}
      </Section>
    </div>
  );
}

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from './api';
import { platformInfo, type Tone } from './format';
import { isUserMessage, messageFor, type UserMessage } from './messages';
import { linkHandler } from './router';

// An error where it happened: the Chinese message, a link to where it can be fixed, and the server's raw
// words folded away for a report.
export function ErrorBox({ error, onRetry, title }: { error: unknown; onRetry?: () => void; title?: string }) {
  if (error == null || error === '') return null;
  const msg: UserMessage = isUserMessage(error)
    ? error
    : typeof error === 'string'
      ? { text: error }
      : error instanceof Error
        ? messageFor(error, title)
        : { text: errorText(error) };
  return (
    <div class="error-box" role="alert">
      <div class="error-text">
        {title ? <strong>{title}：</strong> : null}
        <span class="error-detail">{msg.text}</span>
        {msg.href ? (
          <>
            {' '}
            <Link href={msg.href} class="error-link">
              {msg.hrefLabel ?? '查看'}
            </Link>
          </>
        ) : null}
        {msg.raw && msg.raw !== msg.text ? (
          <details class="error-raw">
            <summary>详细信息</summary>
            <code>{msg.raw}</code>
          </details>
        ) : null}
      </div>
      {onRetry ? (
        <button type="button" class="btn btn-small" onClick={onRetry}>
          重试
        </button>
      ) : null}
    </div>
  );
}

export function Notice({ tone = 'ok', children }: { tone?: Tone; children: ComponentChildren }) {
  return (
    <div class={`notice notice-${tone}`} role="status">
      {children}
    </div>
  );
}

export function Empty({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <div class="empty">
      <div class="empty-title">{title}</div>
      {children ? <div class="empty-body">{children}</div> : null}
    </div>
  );
}

export function Loading({ text = '加载中…' }: { text?: string }) {
  return (
    <div class="loading" aria-busy="true">
      <span class="spinner" aria-hidden="true" />
      {text}
    </div>
  );
}

export function PlatformBadge({ platform }: { platform: string }) {
  const p = platformInfo(platform);
  return (
    <span class="badge platform-badge" style={{ '--badge': p.color }} title={p.name}>
      {p.short}
    </span>
  );
}

export function Chip({ tone, children, title }: { tone: Tone; children: ComponentChildren; title?: string }) {
  return (
    <span class={`chip chip-${tone}`} title={title}>
      {children}
    </span>
  );
}

export function Link({
  href,
  children,
  class: cls,
  'aria-current': current,
}: {
  href: string;
  children: ComponentChildren;
  class?: string;
  'aria-current'?: 'page';
}) {
  return (
    <a href={href} class={cls} aria-current={current} onClick={linkHandler(href)}>
      {children}
    </a>
  );
}

// A destructive button that asks once, in place: the first click arms it, the second within a few
// seconds confirms. No modal dialog, so keyboard and narrow screens keep working.
export function ConfirmButton({
  label,
  confirmLabel,
  onConfirm,
  disabled,
  small = true,
}: {
  label: string;
  confirmLabel: string;
  onConfirm: () => void;
  disabled?: boolean;
  small?: boolean;
}) {
  const [armed, setArmed] = useState(false);
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const cls = `btn btn-danger${small ? ' btn-small' : ''}${armed ? ' armed' : ''}`;
  if (!armed)
    return (
      <button
        type="button"
        class={cls}
        disabled={disabled}
        onClick={() => {
          setArmed(true);
          timer.current = window.setTimeout(() => setArmed(false), 6000);
        }}
      >
        {label}
      </button>
    );
  return (
    <span class="confirm-group">
      <button
        type="button"
        class={cls}
        disabled={disabled}
        onClick={() => {
          window.clearTimeout(timer.current);
          setArmed(false);
          onConfirm();
        }}
      >
        {confirmLabel}
      </button>
      <button type="button" class="btn btn-small btn-ghost" onClick={() => setArmed(false)}>
        取消
      </button>
    </span>
  );
}

export function Section({
  title,
  actions,
  children,
  id,
}: {
  title: string;
  actions?: ComponentChildren;
  children: ComponentChildren;
  id?: string;
}) {
  return (
    <section class="panel" id={id} aria-labelledby={id ? `${id}-title` : undefined}>
      <header class="panel-head">
        <h2 id={id ? `${id}-title` : undefined}>{title}</h2>
        {actions ? <div class="panel-actions">{actions}</div> : null}
      </header>
      <div class="panel-body">{children}</div>
    </section>
  );
}

// State of one request started by a button: running flag, last error, and a runner that keeps them.
export function useAction<A extends unknown[], T>(fn: (...args: A) => Promise<T>) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<UserMessage | null>(null);
  const run = async (...args: A): Promise<T | undefined> => {
    setRunning(true);
    setError(null);
    try {
      return await fn(...args);
    } catch (e) {
      setError(messageFor(e));
      return undefined;
    } finally {
      setRunning(false);
    }
  };
  return { running, error, setError, run };
}

// Loads once on mount (and again on `reload`), keeping data, error and loading state.
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[] = []) {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<UserMessage | null>(null);
  // The failure itself, for callers that tell kinds of failure apart (a route this server lacks).
  const [rawError, setRawError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const load = async () => {
    const my = ++seq.current;
    setLoading(true);
    try {
      const d = await fn();
      if (my !== seq.current) return;
      setData(d);
      setError(null);
      setRawError(null);
    } catch (e) {
      if (my !== seq.current) return;
      setError(messageFor(e));
      setRawError(e);
    } finally {
      if (my === seq.current) setLoading(false);
    }
  };
  useEffect(() => {
    void load();
  }, deps);
  return { data, setData, error, rawError, loading, reload: load };
}

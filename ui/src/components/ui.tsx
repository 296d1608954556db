// The shared visual primitives of both windows. None keeps state: each renders from its properties, and
// the controlled ones (Toggle, Select) report a choice through onChange without changing themselves.
// Their looks are the kit-* classes of the stylesheet; a caller's className is joined last and wins.

import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode } from "react";
import { cx } from "../lib/cx";

export type ButtonVariant = "primary" | "quiet" | "danger" | "subtle";
export type DotTone = "live" | "idle" | "warn" | "danger";
export type BannerTone = "info" | "warn" | "danger" | "success";

const BUTTON_STYLES: Record<ButtonVariant, string> = {
  primary: "kit-button-primary",
  quiet: "kit-button-quiet",
  subtle: "kit-button-subtle",
  danger: "kit-button-danger",
};

const DOT_TONES: Record<DotTone, string> = {
  live: "kit-dot-live",
  idle: "kit-dot-idle",
  warn: "kit-dot-warn",
  danger: "kit-dot-danger",
};

const BANNER_TONES: Record<BannerTone, string> = {
  info: "kit-banner-info",
  warn: "kit-banner-warn",
  danger: "kit-banner-danger",
  success: "kit-banner-success",
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  children: ReactNode;
}

/** Never submits a form unless the caller asks for another type. */
export function Button({ variant = "subtle", className, type = "button", children, ...rest }: ButtonProps) {
  return (
    <button type={type} className={cx("no-drag kit-button", BUTTON_STYLES[variant], className)} {...rest}>
      {children}
    </button>
  );
}

export function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="kit-kbd">{children}</kbd>;
}

export interface StatusDotProps {
  tone: DotTone;
  /** Only for something happening right now; a steady dot never implies activity. */
  pulsing?: boolean;
  label?: string;
}

export function StatusDot({ tone, pulsing = false, label }: StatusDotProps) {
  const className = cx("kit-dot", DOT_TONES[tone], pulsing && "animate-pulse-dot");
  if (label) return <span role="img" aria-label={label} className={className} />;
  return <span aria-hidden="true" className={className} />;
}

export function Spinner({ className }: { className?: string }) {
  return <span role="status" aria-label="Working" className={cx("kit-spinner", className)} />;
}

export interface ToggleProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  label: string;
}

export function Toggle({ checked, onChange, disabled = false, label }: ToggleProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className="no-drag kit-toggle"
      onClick={() => onChange(!checked)}
    >
      <span className="kit-toggle-knob" />
    </button>
  );
}

export function TextInput({ className, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return <input className={cx("kit-input", className)} {...rest} />;
}

export interface SelectOption<T extends string> {
  value: T;
  label: string;
}

export interface SelectProps<T extends string> {
  value: T;
  options: readonly SelectOption<T>[];
  onChange: (value: T) => void;
  label: string;
  disabled?: boolean;
}

/** Options that share a value share it in the list too: the first of them shows as chosen, and choosing
 *  either reports that value. */
export function Select<T extends string>({ value, options, onChange, label, disabled = false }: SelectProps<T>) {
  return (
    <select
      aria-label={label}
      disabled={disabled}
      className="no-drag kit-select"
      value={value}
      onChange={(event) => {
        const option = options.find((candidate) => candidate.value === event.target.value);
        if (option) onChange(option.value);
      }}
    >
      {options.map((option, index) => (
        <option key={index} value={option.value}>
          {option.label}
        </option>
      ))}
    </select>
  );
}

export interface FieldProps {
  label: string;
  /** Explains consequences, not mechanics. */
  hint?: ReactNode;
  htmlFor?: string;
  children: ReactNode;
}

export function Field({ label, hint, htmlFor, children }: FieldProps) {
  return (
    <div className="kit-field">
      <div className="kit-field-text">
        <label className="kit-field-label" htmlFor={htmlFor}>
          {label}
        </label>
        {hint !== undefined && hint !== null && <p className="kit-field-hint">{hint}</p>}
      </div>
      <div className="kit-field-control">{children}</div>
    </div>
  );
}

export interface SectionProps {
  title: string;
  description?: string;
  children: ReactNode;
}

export function Section({ title, description, children }: SectionProps) {
  return (
    <section className="kit-section">
      <h2 className="kit-section-title">{title}</h2>
      {description && <p className="kit-section-description">{description}</p>}
      <div className="kit-section-body">{children}</div>
    </section>
  );
}

export interface BannerProps {
  tone?: BannerTone;
  title?: string;
  children: ReactNode;
  action?: ReactNode;
}

export function Banner({ tone = "info", title, children, action }: BannerProps) {
  return (
    <div role={tone === "danger" ? "alert" : "status"} className={cx("kit-banner", BANNER_TONES[tone])}>
      <div className="kit-banner-text selectable">
        {title && <div className="kit-banner-title">{title}</div>}
        <div className="kit-banner-body">{children}</div>
      </div>
      {action !== undefined && action !== null && <div className="kit-banner-action">{action}</div>}
    </div>
  );
}

import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { TavikMark } from "../../src/components/TavikMark";
import { Banner, Button, Field, Section, Select, StatusDot, TextInput, Toggle } from "../../src/components/ui";

describe("Button", () => {
  it("is a subtle, non-submitting button by default", async () => {
    const onSubmit = vi.fn((event: Event) => event.preventDefault());
    render(
      <form onSubmit={(event) => onSubmit(event.nativeEvent)}>
        <Button>Save</Button>
      </form>,
    );
    const button = screen.getByRole("button", { name: "Save" });
    expect(button.getAttribute("type")).toBe("button");
    expect(button.className).toContain("kit-button-subtle");
    await userEvent.click(button);
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("fires no click when disabled", async () => {
    const onClick = vi.fn();
    render(
      <Button variant="danger" disabled onClick={onClick}>
        Delete
      </Button>,
    );
    await userEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(onClick).not.toHaveBeenCalled();
  });

  it("joins the caller's classes after its own and passes other attributes through", () => {
    render(
      <Button variant="primary" className="w-56" title="Ask" aria-pressed="true">
        Go
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Go" });
    expect(button.className).toBe("no-drag kit-button kit-button-primary w-56");
    expect(button.getAttribute("title")).toBe("Ask");
    expect(button.getAttribute("aria-pressed")).toBe("true");
  });
});

describe("Toggle", () => {
  it("reports the negation and keeps showing what its caller passes", async () => {
    const onChange = vi.fn();
    render(<Toggle checked onChange={onChange} label="Microphone" />);
    const toggle = screen.getByRole("switch", { name: "Microphone" });
    await userEvent.click(toggle);
    expect(onChange).toHaveBeenCalledWith(false);
    expect(toggle.getAttribute("aria-checked")).toBe("true");
  });

  it("calls nothing when disabled", async () => {
    const onChange = vi.fn();
    render(<Toggle checked={false} onChange={onChange} label="Clipboard" disabled />);
    await userEvent.click(screen.getByRole("switch", { name: "Clipboard" }));
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe("StatusDot", () => {
  it("is hidden from assistive technology without a label, and an image named by its label with one", () => {
    const { container } = render(<StatusDot tone="idle" />);
    expect(container.firstElementChild?.getAttribute("aria-hidden")).toBe("true");
    expect(container.firstElementChild?.getAttribute("role")).toBeNull();
    render(<StatusDot tone="live" pulsing label="Listening" />);
    const dot = screen.getByRole("img", { name: "Listening" });
    expect(dot.className).toContain("animate-pulse-dot");
  });
});

describe("Banner", () => {
  it("is an info status without title or action by default", () => {
    render(<Banner>Saved.</Banner>);
    const banner = screen.getByRole("status");
    expect(banner.className).toContain("kit-banner-info");
    expect(banner.querySelector(".kit-banner-title")).toBeNull();
    expect(banner.querySelector(".kit-banner-action")).toBeNull();
  });

  it("is an alert for danger, with its title and action", () => {
    render(
      <Banner tone="danger" title="Could not save" action={<Button>Retry</Button>}>
        Local database error: locked
      </Banner>,
    );
    const banner = screen.getByRole("alert");
    expect(banner.querySelector(".kit-banner-title")?.textContent).toBe("Could not save");
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
  });
});

describe("Field and Section", () => {
  it("render no hint or description paragraph when none is given", () => {
    const { container } = render(
      <Section title="General">
        <Field label="Hide on blur">
          <span>x</span>
        </Field>
      </Section>,
    );
    expect(screen.getByRole("heading", { level: 2, name: "General" })).toBeTruthy();
    expect(container.querySelectorAll("p")).toHaveLength(0);
  });

  it("render the hint and description when given", () => {
    const { container } = render(
      <Section title="Data" description="Where things live.">
        <Field label="Keep transcript" hint="Turning it off clears what is already stored.">
          <span>x</span>
        </Field>
      </Section>,
    );
    expect([...container.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "Where things live.",
      "Turning it off clears what is already stored.",
    ]);
  });
});

describe("Select and TextInput", () => {
  it("report the chosen option's value", async () => {
    const onChange = vi.fn();
    const options = [
      { value: "general", label: "General" },
      { value: "coding", label: "Coding" },
    ] as const;
    render(<Select value="general" options={options} onChange={onChange} label="Default mode" />);
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Default mode" }), "Coding");
    expect(onChange).toHaveBeenCalledWith("coding");
  });

  it("give the caller's classes the last word", () => {
    render(<TextInput aria-label="Model" className="w-56 font-mono text-[12px]" />);
    expect(screen.getByRole("textbox", { name: "Model" }).className).toBe("kit-input w-56 font-mono text-[12px]");
  });
});

describe("TavikMark", () => {
  it("is 12 px decoration by default", () => {
    const { container } = render(<TavikMark />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("width")).toBe("12");
    expect(svg.getAttribute("height")).toBe("12");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("focusable")).toBe("false");
    expect(svg.querySelectorAll(".fill-surface")).toHaveLength(3);
  });
});

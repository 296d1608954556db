// The product mark: the icon's dome, eye sockets and nose, without the plate and jaw, which blur at the
// small sizes the mark is drawn at. The knock-outs are painted in the surface colour rather than cut out,
// so the mark stays legible on the translucent overlay panel.

export interface TavikMarkProps {
  className?: string;
  size?: number;
}

const DOME =
  "M512 148C690 148 814 276 814 452c0 110-46 176-86 212-19 17-28 42-28 68v64c0 34-28 62-62 62H386c-34 0-62-28-62-62v-64c0-26-9-51-28-68-40-36-86-102-86-212 0-176 124-304 302-304Z";
const NOSE = "M512 588c12 0 21 8 25 19l24 61c5 13-4 26-18 26h-62c-14 0-23-13-18-26l24-61c4-11 13-19 25-19Z";

export function TavikMark({ className, size = 12 }: TavikMarkProps) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 1024 1024"
      aria-hidden="true"
      focusable="false"
    >
      <path d={DOME} fill="currentColor" />
      <ellipse className="fill-surface" cx={399} cy={470} rx={99} ry={109} transform="rotate(-9 399 470)" />
      <ellipse className="fill-surface" cx={625} cy={470} rx={99} ry={109} transform="rotate(9 625 470)" />
      <path className="fill-surface" d={NOSE} />
    </svg>
  );
}

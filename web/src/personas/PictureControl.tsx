// A device-local picture with its two actions: choose (or replace) it from a file, and
// remove it. The avatar card and the persona screen use it, and so can any screen that
// keeps a picture through the image commands.
import type { CSSProperties, ReactNode } from "react";

export interface PictureControlProps {
  // The picture as a PNG data URL, or null to show the fallback.
  image: string | null;
  // The picture's description for assistive technology; the fallback is decorative.
  description: string;
  fallback: ReactNode;
  busy: boolean;
  chooseLabel: string;
  replaceLabel: string;
  busyLabel: string;
  removeLabel: string;
  onChoose: () => void;
  onRemove: () => void;
  note: string;
  className?: string;
  style?: CSSProperties;
}

export function PictureControl(props: PictureControlProps) {
  const { image, busy } = props;
  return (
    <div className={["picture-control", props.className ?? ""].join(" ").trim()} style={props.style}>
      <span className="picture-preview">
        {image !== null ? (
          <img src={image} alt={props.description} />
        ) : (
          <span className="picture-fallback" aria-hidden="true">
            {props.fallback}
          </span>
        )}
      </span>
      <div className="picture-actions">
        <button
          type="button"
          aria-busy={busy}
          onClick={() => {
            if (!busy) props.onChoose();
          }}
        >
          {busy ? props.busyLabel : image !== null ? props.replaceLabel : props.chooseLabel}
        </button>
        <button
          type="button"
          disabled={busy || image === null}
          onClick={() => {
            if (!busy) props.onRemove();
          }}
        >
          {props.removeLabel}
        </button>
      </div>
      <p className="picture-note">{props.note}</p>
    </div>
  );
}

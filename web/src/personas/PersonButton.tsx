// The person at the top right of the workspace: the avatar or the initial, and a popover
// with the name.
import { useRef, useState } from "react";

import { usePopover } from "../modal";
import { usePerson } from "./hooks";
import { t } from "../texts";

export function PersonButton() {
  const { name, initial, avatar } = usePerson();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  usePopover(open, {
    element: ref,
    anchor: button,
    close: () => {
      setOpen(false);
    },
  });
  return (
    <div className="person" ref={ref}>
      <button
        ref={button}
        type="button"
        className="person-button"
        aria-label={name}
        title={name}
        aria-expanded={open}
        data-testid="person-button"
        onClick={() => {
          setOpen((value) => !value);
        }}
      >
        {avatar !== null ? <img src={avatar} alt="" /> : <span aria-hidden="true">{initial}</span>}
      </button>
      {open && (
        <div className="person-popover" role="dialog" aria-label={t("Current person")}>
          <strong>{name}</strong>
        </div>
      )}
    </div>
  );
}

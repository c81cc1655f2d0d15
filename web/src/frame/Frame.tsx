// The main frame: for now the product name, the close setting and the quit boundary.
import { useEffect, useState } from "react";
import { z } from "zod";

import { decode, errorText, invoke, RequestSequence, settleIfCurrent, subscribe } from "../bridge";

export const productName = "Tesselin for Ostrel";

type CloseSetting =
  | { state: "loading" }
  | { state: "known"; quits: boolean }
  | { state: "failed"; message: string };

const closeSettingFailure = "The close setting came back in a form Tesselin does not know.";

export function Frame() {
  const [closeSetting, setCloseSetting] = useState<CloseSetting>({ state: "loading" });
  const [quitRequests, setQuitRequests] = useState(0);

  useEffect(() => {
    const sequence = new RequestSequence();
    const call = invoke("desktop_close_quits_app").then((value) =>
      decode(z.boolean(), value, closeSettingFailure),
    );
    void settleIfCurrent(
      sequence.begin(),
      call,
      (quits) => {
        setCloseSetting({ state: "known", quits });
      },
      (rejection) => {
        setCloseSetting({ state: "failed", message: errorText(rejection) });
      },
    );
    return () => {
      sequence.invalidate();
    };
  }, []);

  useEffect(() => {
    const subscription = subscribe(
      "ostrel-desktop-quit-requested",
      () => {
        setQuitRequests((count) => count + 1);
      },
      (rejection) => {
        console.warn("Could not listen for quit requests:", rejection);
      },
    );
    return subscription.release;
  }, []);

  return (
    <main className="frame" data-testid="frame">
      <h1 className="frame-title" data-testid="product-name">
        {productName}
      </h1>
      <CloseSettingLine setting={closeSetting} />
      {quitRequests > 0 && (
        <p className="frame-notice" role="status" data-testid="quit-requested">
          A quit was requested{quitRequests > 1 ? ` (${String(quitRequests)} times)` : ""}.
        </p>
      )}
    </main>
  );
}

function CloseSettingLine({ setting }: { setting: CloseSetting }) {
  switch (setting.state) {
    case "loading":
      return (
        <p className="frame-line" data-testid="close-quits-app" data-state="loading">
          Reading the close setting…
        </p>
      );
    case "known":
      return (
        <p className="frame-line" data-testid="close-quits-app" data-state="known">
          Closing the window quits Tesselin: {setting.quits ? "yes" : "no"}
        </p>
      );
    case "failed":
      return (
        <p className="frame-alert" role="alert" data-testid="close-quits-app" data-state="failed">
          {setting.message}
        </p>
      );
  }
}

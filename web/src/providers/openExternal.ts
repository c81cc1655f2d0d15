// Opening an address in the user's browser; a failure is only logged, the page has no
// place to show it.
import { errorText, invoke } from "../bridge";

export async function openExternalUrl(url: string): Promise<void> {
  try {
    await invoke("open_external_url", { url });
  } catch (rejection) {
    console.warn("Could not open the address:", errorText(rejection));
  }
}

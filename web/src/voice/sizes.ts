// The text of a size, as the voice area writes every size.
import { t } from "../texts";

export function sizeText(bytes: number | undefined): string {
  if (bytes === undefined) return t("unknown size");
  if (bytes >= 1024 ** 3) return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
  if (bytes >= 1024 ** 2) return `${String(Math.round(bytes / 1024 ** 2))} MB`;
  if (bytes >= 1024) return `${String(Math.round(bytes / 1024))} KB`;
  return `${String(bytes)} B`;
}

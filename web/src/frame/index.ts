// The frame every feature is shown in.
export { Frame, productName } from "./Frame";

// The main frame every feature is shown in and its channel marks.
export { Frame } from "./Frame";
export { channelMarks, productName, screenClasses } from "../appearance";
export { toggleSidebarCompact } from "./Sidebar";

// The Journey administration: the dialog that creates, edits, moves and deletes Journeys,
// and the ports the sidebar is started with (its menus open the dialog, its drags move a
// Journey through the same mutation runner).
import type { AdministrationPorts } from "../journeys";
import { openAdministration } from "./flows";
import { moveJourney } from "./mutations";

export { AdministrationDialog } from "./AdministrationDialog";

export const administrationPorts: AdministrationPorts = { open: openAdministration, move: moveJourney };

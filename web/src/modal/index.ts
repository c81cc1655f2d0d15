// The page's layers: the one dialog component and the popovers, each closing on Escape,
// the newest first.
export { anyModalOpen, onLayerOpened, onLayersChanged, panelOpened, topLayer } from "./layers";
export { Modal, type ModalClose, type ModalProps } from "./Modal";
export { usePopover, type PopoverOptions } from "./usePopover";

// The one rule for cutting a text the page keeps or sends to the back end: a cut never falls
// between the two halves of a character written with two UTF-16 units, so the document the
// back end reads holds the text as the user saw it, with no lone half.

// The first `room` UTF-16 units of the text, one fewer when the cut would keep half of a
// character written with two.
export function cutAtCharacter(text: string, room: number): string {
  if (text.length <= room) return text;
  if (room <= 0) return "";
  const last = text.charCodeAt(room - 1);
  return last >= 0xd800 && last <= 0xdbff ? text.slice(0, room - 1) : text.slice(0, room);
}

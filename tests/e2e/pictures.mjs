// Pictures of the screen at the steps of a window test, kept under build/e2e-pictures/
// for a person to look at; taking one never fails a test.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const folder = resolve(import.meta.dirname, '..', '..', 'build', 'e2e-pictures');

export async function picture(driver, name) {
  try {
    // The web view hands out a picture only with its next painted frame, and a page that
    // does not change paints none: keep a hidden mark changing until the picture is taken.
    await driver.executeScript(`
      const mark = document.createElement('div');
      mark.id = 'e2e-picture-mark';
      mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none';
      document.body.append(mark);
      let n = 0;
      const step = () => {
        if (!mark.isConnected) return;
        mark.style.background = n++ % 2 ? '#000' : '#fff';
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);`);
    const png = await driver.takeScreenshot();
    await driver.executeScript("document.getElementById('e2e-picture-mark')?.remove();");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, `${name}.png`), png, 'base64');
  } catch (error) {
    console.warn(`no picture of ${name}: ${error.message}`);
  }
}

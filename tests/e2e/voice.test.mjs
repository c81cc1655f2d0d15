// Voice input in the real window: the microphone beside the composer offers the install,
// which downloads the component the maker's release tool published (its manifest signed
// with a key made for the run) from a TLS server of the test's (with an authority of its
// own) while the dialog shows the progress; a recording from a virtual microphone, fed
// with speech that espeak-ng made, reaches the engine as a 16 kHz WAV holding what was
// played; and the transcript lands in the draft where the recording started.
//
// The first component is the engine built from its source with a weightless model, which
// hears nothing. The switch of model in the settings brings a stand-in engine that keeps
// the recording it was given (as "received.wav" in its working folder) and prints a known
// transcript, so the test can compare the samples with the sound it played.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { startHttpsServer } from '../fixtures/https_test_server.mjs';
import { makeSigningKey, publish as publishWithTool, serveFolder, writeUpdateSettings } from '../fixtures/release_tool.mjs';
import { startModelServer } from '../fixtures/model_server.mjs';
import { clickWhenReady, binary, launch, makeHome, picture, untilAsserted, waitFor, waitForElement } from './harness.mjs';
import { alignEnvelopes, envelope, makeSpokenSignal, microphoneName, readWav, resampleLinear, startVirtualMicrophone, toneFrequency } from './microphone.mjs';
import { appDataOf, button, homeDataOf, layDownWorkspace, messageBox, piEnv, reach, startJourneyThread, waitForFrame } from './workspace.mjs';

const engine = process.env.TESSELIN_WHISPER_CLI ?? join(dirname(binary), '..', 'voice-engine', 'bin', 'whisper-cli');
const standIn = join(dirname(binary), 'voice', 'fake_whisper');
const weightlessModel = join(dirname(binary), 'voice', 'weightless_model');
const TRANSCRIPT = 'The ferry to Cacilhas leaves at a quarter past five.';
const SENTENCE = 'The first ferry to the other side of the river leaves early in the morning.';
const ENGINE = '/ostrel-desktop/voice/1.9.1/whisper-cli';

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

describe('voice input in the real window', () => {
  let home;
  let app;
  let modelServer;
  let server;
  let microphone;
  let files;
  let signal;
  const release = () => join(home.root, 'release-download');
  const voiceFolder = () => join(appDataOf(home), 'voice-transcription');

  let key;
  let out;
  // What the maker publishes, with `executable` as the engine it offers now: the tree's own,
  // built from its pinned source, or the stand-in.
  const publish = (executable) => {
    publishWithTool({
      tree: join(dirname(binary), '..'),
      out,
      server: server.origin,
      key,
      parts: ['voice'],
      engine: executable === 'engine' ? undefined : join(files, executable),
      models: [['base-en', join(files, 'ggml-base.en.bin')], ['small', join(files, 'ggml-small.bin')]],
    });
    serveFolder(server, out);
  };

  const installDialog = () =>
    app.driver.executeScript(
      `const dialog = document.querySelector('[role="dialog"][aria-label="Install local voice transcription"]');
       return dialog && { text: dialog.textContent, alert: dialog.querySelector('[role="alert"]')?.textContent ?? null };`,
    );
  const alertText = () =>
    app.driver.executeScript(`const found = document.querySelector('.voice-error'); return found ? found.textContent : null;`);
  const composerText = () => app.driver.executeScript(`return document.querySelector('textarea[aria-label="Your message"]').value;`);
  const microphoneButton = async (label) =>
    waitFor(async () => {
      const [found] = await app.driver.findElements(button(label));
      return found !== undefined && (await found.isEnabled()) ? found : null;
    }, `the microphone to offer "${label}"`, 60000);
  const stripText = () =>
    app.driver.executeScript(`const strip = document.querySelector('.voice-strip span'); return strip ? strip.textContent : null;`);
  const settingsCard = () => app.driver.findElement(By.css('[role="dialog"][aria-label="Settings"] section[aria-label="Local voice transcription"]'));
  // The card's rows, by their names.
  const cardRows = () =>
    app.driver.executeScript(
      `const card = document.querySelector('[role="dialog"][aria-label="Settings"] section[aria-label="Local voice transcription"]');
       return card && Object.fromEntries([...card.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]));`,
    );

  // Records while the microphone plays `file`, stops once every sample of it was played,
  // and waits for the dictation to end.
  async function dictate(file, pictureName) {
    await (await microphoneButton('Record a voice prompt')).click();
    await waitFor(async () => (await stripText())?.startsWith(`Recording from ${microphoneName} · `), 'the recording strip', 30000);
    await microphone.play(file);
    if (pictureName !== undefined) await picture(app.driver, pictureName);
    assert.match(await stripText(), new RegExp(`^Recording from ${microphoneName} · \\d:\\d\\d · limit 5:00$`));
    await (await microphoneButton('Stop recording')).click();
    await waitFor(async () => (await stripText()) === null, 'the dictation to end', 120000);
  }

  before(async () => {
    home = makeHome();
    files = join(home.root, 'served');
    mkdirSync(files);
    mkdirSync(join(home.root, 'server'));
    mkdirSync(join(home.root, 'sound'));
    copyFileSync(engine, join(files, 'engine'));
    copyFileSync(standIn, join(files, 'stand-in'));
    execFileSync(weightlessModel, [join(files, 'ggml-base.en.bin')]);
    writeFileSync(join(files, 'ggml-small.bin'), `print\n${TRANSCRIPT}\n`);
    signal = makeSpokenSignal(join(home.root, 'sound'), SENTENCE);

    server = await startHttpsServer(join(home.root, 'server'));
    key = makeSigningKey(join(home.root, 'keys'));
    out = join(home.root, 'published');
    microphone = await startVirtualMicrophone(join(home.root, 'pulse'));
    modelServer = await startModelServer();
    await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
    writeUpdateSettings(appDataOf(home), { server: server.origin, publicKey: key.publicKey, ca: server.ca });
    app = await launch(home, { env: { ...piEnv, ...microphone.env } });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
  });

  after(async () => {
    await app?.stop();
    await microphone?.stop();
    await server?.close();
    await modelServer?.close?.();
    home?.remove();
  });

  const openInstallDialog = async () => {
    await (await microphoneButton('Install local transcription')).click();
    return waitFor(
      async () => (await app.driver.findElements(By.css('[role="dialog"][aria-label="Install local voice transcription"]')))[0],
      'the install dialog',
    );
  };

  test('before the maker publishes anything, the dialog says what a try brought and only after the try', { timeout: 120000 }, async () => {
    const dialog = await openInstallDialog();
    // The speech models cannot be read: no picker, no word of one, and no failure yet.
    await waitFor(async () => !(await dialog.getText()).includes('Reading the available speech models'), 'the catalog read to end');
    await untilAsserted(async () => {
      assert.equal((await dialog.findElements(By.css('select'))).length, 0);
      assert.equal((await dialog.findElements(By.css('[role="alert"]'))).length, 0);
      assert.match(await dialog.getText(), /the recommended speech model, and can be removed at any time/);
      assert.doesNotMatch(await dialog.getText(), /picked below/);
    }, 'the dialog without a speech model to pick');
    await picture(app.driver, 'voice-0-nothing-published');
    await (await dialog.findElement(button('Install'))).click();
    const alert = await waitForElement(dialog, By.css('[role="alert"]'), 'the failed try');
    await untilAsserted(async () => assert.equal(await alert.getText(), 'The voice component could not be downloaded. Check the connection and try again.'),
      'the failed try\'s words');
    await (await dialog.findElement(button('Not now'))).click();
  });

  test('the microphone offers the install, which shows its progress, can be cancelled and ends ready', { timeout: 180000 }, async () => {
    publish('engine');
    // The engine's download waits a little way in until the test has seen the progress.
    server.route(ENGINE, { file: join(out, ENGINE), holdAfter: 65536, releaseFile: release() });
    const dialog = await openInstallDialog();
    // The picker names the maker's models with their sizes.
    await waitFor(async () => (await dialog.findElements(By.css('select option'))).length === 2, 'the speech models');
    const size = (name) => statSync(join(files, name)).size;
    await untilAsserted(async () => {
      const options = await Promise.all((await dialog.findElements(By.css('select option'))).map((o) => o.getText()));
      assert.deepEqual(options, [
        `Base · ${Math.round(size('ggml-base.en.bin') / 1024)} KB · recommended`,
        `Small · ${size('ggml-small.bin')} B`,
      ]);
      assert.match(await dialog.getText(), /the speech model picked below/);
    }, 'the speech models named');

    const engineSize = statSync(join(out, ENGINE)).size;
    const downloading = () =>
      waitFor(async () => {
        const text = await dialog.findElement(By.css('[role="status"]')).getText().catch(() => '');
        return text.startsWith('Downloading the transcription engine (') ? text : null;
      }, 'the engine download to show its progress', 60000);
    // A first install, held, is cancelled: no failure, and nothing installed.
    await (await dialog.findElement(button('Install'))).click();
    await downloading();
    await (await dialog.findElement(button('Cancel'))).click();
    await waitFor(
      async () => (await dialog.getText()).includes('The download was cancelled, so nothing was installed.'),
      'the cancelled install',
      60000,
    );
    assert.equal((await dialog.findElements(By.css('[role="alert"]'))).length, 0);
    assert.equal(existsSync(join(voiceFolder(), 'installed.v1.json')), false);

    await (await dialog.findElement(button('Install'))).click();
    const progress = await downloading();
    assert.match(progress, new RegExp(`^Downloading the transcription engine \\(\\d+ KB of ${Math.round(engineSize / 1024 ** 2)} MB\\)…$`));
    await picture(app.driver, 'voice-1-install-progress');
    assert.equal(await (await dialog.findElement(button('Installing…'))).isEnabled(), false);

    writeFileSync(release(), '');
    // Until the dialog says the component is ready; an error it shows ends the wait.
    await waitFor(async () => {
      const shown = await installDialog();
      if (shown?.alert) throw new Error(`the install failed: ${shown.alert}`);
      return shown?.text.includes('Local transcription is ready');
    }, 'the install to end', 120000);
    await picture(app.driver, 'voice-2-install-ready');
    assert.equal(sha256(join(voiceFolder(), 'current', 'whisper-cli')), sha256(join(files, 'engine')));
    await (await dialog.findElement(button('Done'))).click();
  });

  test('a recording through the engine built from source hears nothing and leaves the draft as it was', { timeout: 180000 }, async () => {
    // The recordings' folder comes with the first transcription the back end runs.
    const recordings = join(voiceFolder(), 'tmp');
    assert.equal(existsSync(recordings), false);
    await dictate(join(home.root, 'sound', 'spoken.wav'), 'voice-3-recording-strip');
    // The weightless model answers an empty transcript, which the page says is no audio.
    await waitFor(async () => (await alertText()) === 'No audio was captured.', 'the empty transcript sentence', 60000);
    assert.equal(await composerText(), '');
    // The engine ran on the recording, which is gone again.
    assert.deepEqual(readdirSync(recordings), []);
  });

  test('the settings card switches the model and sets the spoken language', { timeout: 180000 }, async () => {
    await clickWhenReady(app.driver, By.xpath('//button[@aria-label="Open settings"]'), 'Open settings');
    await (await app.driver.findElement(By.xpath('//button[@role="tab" and normalize-space()="Sound & Voice"]'))).click();
    const card = await settingsCard();
    await reach(app.driver, card);
    await waitFor(async () => (await cardRows())?.Status === 'Installed and verified', 'the installed status');
    const rows = await cardRows();
    assert.deepEqual([rows.Engine, rows.Model], ['whisper.cpp 1.9.1', 'Base (base-en)']);

    // The maker now offers the stand-in as the engine; a switch downloads both again.
    publish('stand-in');
    const model = await card.findElement(By.xpath('.//label[contains(., "Speech model")]//select'));
    await model.findElement(By.css('option[value="small"]')).click();
    const language = await card.findElement(By.xpath('.//label[contains(., "Spoken language")]//select'));
    await language.findElement(By.css('option[value="pt"]')).click();
    await (await card.findElement(button('Switch model'))).click();
    await waitFor(async () => (await cardRows())?.Model === 'Small (small)', 'the switched model', 120000);
    assert.equal(sha256(join(voiceFolder(), 'current', 'whisper-cli')), sha256(join(files, 'stand-in')));
    // The microphone the system offers is listed by its name.
    const inputs = await Promise.all(
      (await card.findElements(By.xpath('.//label[contains(., "Microphone")]//select/option'))).map((o) => o.getText()),
    );
    assert.ok(inputs.includes(microphoneName), inputs.join(', '));
    await reach(app.driver, card);
    await picture(app.driver, 'voice-4-settings-card');
    await (await app.driver.findElement(By.css('[role="dialog"][aria-label="Settings"] header')).findElement(button('Close'))).click();
    await waitFor(async () => (await app.driver.findElements(By.css('[role="dialog"][aria-label="Settings"]'))).length === 0, 'the settings to close');
  });

  test('the engine receives the played sound at 16 kHz and the transcript is added to the draft', { timeout: 240000 }, async (t) => {
    await app.driver.findElement(messageBox).sendKeys('Notes for the trip:   ');
    await dictate(signal.file, undefined);
    const expected = `Notes for the trip:\n\n${TRANSCRIPT}`;
    await waitFor(async () => (await composerText()) === expected, 'the transcript in the composer', 60000);
    await picture(app.driver, 'voice-5-transcript-in-draft');
    // The drafts were stored at once, with the transcript.
    await waitFor(() => {
      const file = join(homeDataOf(home), 'composer-drafts.json');
      return existsSync(file) && Object.values(JSON.parse(readFileSync(file, 'utf8')).drafts).includes(expected);
    }, 'the stored draft');

    const argv = readFileSync(join(voiceFolder(), 'argv.txt'), 'utf8').split('\n');
    assert.deepEqual(argv.slice(argv.indexOf('--language'), argv.indexOf('--language') + 2), ['--language', 'pt']);
    const received = readWav(readFileSync(join(voiceFolder(), 'received.wav')));
    assert.deepEqual([received.rate, received.channels, received.bits], [16000, 1, 16]);

    // The recording is the played sound at 16 kHz: its loudness follows the sound's frame
    // by frame over most of it (a late start of the capture and its end cut a little),
    // at the same level, and its tones keep their pitch.
    const played = envelope(resampleLinear(signal.samples, signal.rate, 16000), 16000);
    const heard = envelope(received.samples, 16000);
    const aligned = alignEnvelopes(heard, played, Math.floor(0.75 * Math.min(heard.length, played.length)));
    assert.ok(aligned.correlation > 0.9, JSON.stringify(aligned));
    let level = 0;
    let playedLevel = 0;
    for (let i = Math.max(0, -aligned.lag); i < Math.min(heard.length, played.length - aligned.lag); i += 1) {
      level += heard[i];
      playedLevel += played[i + aligned.lag];
    }
    assert.ok(Math.abs(level / playedLevel - 1) < 0.2, `level ${level / playedLevel}`);
    const offset = aligned.lag * 0.02;
    const heardTones = signal.tones
      .map(({ from, to }) => ({ from: from - offset + 0.05, to: to - offset - 0.05 }))
      .filter(({ from, to }) => from >= 0 && to <= received.samples.length / 16000);
    assert.ok(heardTones.length >= 2, `${heardTones.length} tones heard`);
    const frequencies = heardTones.map(({ from, to }) => toneFrequency(received.samples, 16000, from, to));
    for (const frequency of frequencies) assert.ok(Math.abs(frequency - 1000) < 5, `a tone of ${frequency} Hz`);
    t.diagnostic(
      `received ${(received.samples.length / 16000).toFixed(2)} s of ${(signal.samples.length / signal.rate).toFixed(2)} s played; ` +
        `envelope correlation ${aligned.correlation.toFixed(3)} over ${(aligned.overlap * 0.02).toFixed(2)} s at ${offset.toFixed(2)} s; ` +
        `level ${(level / playedLevel).toFixed(3)}; tones ${frequencies.map((f) => f.toFixed(1)).join(', ')} Hz`,
    );
  });
});

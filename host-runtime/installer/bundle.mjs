// Bundles the installer with the libraries it uses into the one file the runtime ships as
// pi-install.mjs, so that the pinned digest of that file covers all of the installer's code.
//
//   node installer/bundle.mjs --out FILE
//
// The output depends only on the sources and the locked library versions (paths in it are
// relative to host-runtime/), so every build of one commit pins the same digest.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const installerFolder = path.dirname(fileURLToPath(import.meta.url));
const runtimeSources = path.dirname(installerFolder);

// The libraries are CommonJS in part and ask for Node's modules with require().
const requireShim = "import { createRequire as __installerRequire } from 'node:module';\n" +
  'const require = __installerRequire(import.meta.url);';

export async function bundleInstaller(outfile) {
  const result = await build({
    entryPoints: [path.join(installerFolder, 'pi-install.mjs')],
    absWorkingDir: runtimeSources,
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node22',
    banner: { js: requireShim },
    write: false,
    logLevel: 'warning',
  });
  const staging = `${outfile}.${process.pid}.tmp`;
  fs.mkdirSync(path.dirname(outfile), { recursive: true });
  fs.writeFileSync(staging, result.outputFiles[0].contents);
  fs.renameSync(staging, outfile);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [flag, outfile] = process.argv.slice(2);
  if (flag !== '--out' || outfile === undefined) {
    process.stderr.write('usage: bundle.mjs --out FILE\n');
    process.exit(2);
  }
  await bundleInstaller(path.resolve(outfile));
}

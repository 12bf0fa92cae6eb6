import adapter from '@sveltejs/adapter-static';

// A CMake build tree passes its own output folders, so several trees can build at once. The
// kit's folder must stay inside the project (its generated server code resolves packages from
// node_modules here).
const out = process.env.VARNOK_WEB_OUT || 'build';
const kitDir = process.env.VARNOK_WEB_KIT_DIR || '.svelte-kit';

/** @type {import('@sveltejs/kit').Config} */
export default {
    kit: {
        adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
        outDir: kitDir,
        // The build's version text, also served as /_app/version.json.
        version: { name: '1784725874347' },
        // Absolute asset paths: the page is always served at the root of its origin.
        paths: { relative: false }
    }
};

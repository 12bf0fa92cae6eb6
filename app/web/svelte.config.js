import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
    kit: {
        adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
        // The build's version text, also served as /_app/version.json.
        version: { name: '1784725874347' },
        // Absolute asset paths: the page is always served at the root of its origin.
        paths: { relative: false }
    }
};

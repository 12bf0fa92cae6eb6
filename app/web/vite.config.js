import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
    plugins: [sveltekit()],
    build: {
        // The assets are embedded in the program: no source maps, no size warnings.
        sourcemap: false,
        chunkSizeWarningLimit: 2048
    }
});

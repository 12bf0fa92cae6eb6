// Restore, unlock and "Forgot password?" in Russian
// (the journeys of helpers/core_onboarding_cases.mjs).
import { useBrowser, defineOnboardingTests } from './helpers/core_onboarding_cases.mjs';

useBrowser();
defineOnboardingTests('ru', 'login');
